# Commit and build date are read at configure time; "unknown" outside a checkout.
execute_process(
  COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE VESK_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE _vesk_git_rc)
if(NOT _vesk_git_rc EQUAL 0 OR VESK_COMMIT STREQUAL "")
  set(VESK_COMMIT "unknown")
endif()
string(TIMESTAMP VESK_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
