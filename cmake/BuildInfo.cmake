# Commit and build date are read at configure time; "unknown" outside a checkout. The hash has a
# fixed length: git's own choice grows with the repository, and would differ between clones.
execute_process(
  COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE VESK_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE _vesk_git_rc)
if(NOT _vesk_git_rc EQUAL 0 OR VESK_COMMIT STREQUAL "")
  set(VESK_COMMIT "unknown")
endif()
# The configure clock, or SOURCE_DATE_EPOCH when set (string(TIMESTAMP) honours it): releases
# set it to the commit's date, so that the same commit always says the same.
string(TIMESTAMP VESK_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)

# Reproducible builds (scripts/release): no path of the checkout or of the build tree reaches
# the objects, so the debug information, and with it the build ID of the shipped program, is the
# same in any directory. (ccache must then pass paths on as they are: see scripts/release.)
option(VESK_REPRODUCIBLE "Keep build paths out of the binaries" OFF)
if(VESK_REPRODUCIBLE)
  # The later option wins where both match: the build tree may lie inside the checkout. Without
  # a trailing slash the build tree itself (the compiler's working directory) maps too.
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                      -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
endif()
