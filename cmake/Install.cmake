# `cmake --install`: the program in bin, its manual pages in man1, and its completion scripts
# where each shell looks on its own, so that nothing needs setting up after an install.
include(GNUInstallDirs)

# A directory that a pkg-config module names (absolute, under its own prefix), made relative to
# the install prefix; `fallback` when the module is not installed.
function(vesk_pkg_dir out module variable fallback)
  set(dir ${fallback})
  pkg_get_variable(abs ${module} ${variable})
  pkg_get_variable(prefix ${module} prefix)
  if(abs AND prefix AND abs MATCHES "^${prefix}/(.+)$")
    set(dir ${CMAKE_MATCH_1})
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

vesk_pkg_dir(bash_dir bash-completion completionsdir
             ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
vesk_pkg_dir(fish_dir fish completionsdir ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
# zsh searches vendor-completions for the distribution's packages (prefix /usr) and
# site-functions for local installs.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
else()
  set(zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()
set(VESK_BASH_COMPLETION_DIR ${bash_dir} CACHE STRING "bash completion scripts, below the prefix")
set(VESK_ZSH_COMPLETION_DIR ${zsh_dir} CACHE STRING "zsh completion functions, below the prefix")
set(VESK_FISH_COMPLETION_DIR ${fish_dir} CACHE STRING "fish completion scripts, below the prefix")

install(TARGETS vesk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET vesk_docs)
  install(FILES ${VESK_DOCS_DIR}/completions/bash/vesk DESTINATION ${VESK_BASH_COMPLETION_DIR})
  install(FILES ${VESK_DOCS_DIR}/completions/zsh/_vesk DESTINATION ${VESK_ZSH_COMPLETION_DIR})
  install(FILES ${VESK_DOCS_DIR}/completions/fish/vesk.fish
          DESTINATION ${VESK_FISH_COMPLETION_DIR})
  install(DIRECTORY ${VESK_DOCS_DIR}/man1/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          FILES_MATCHING PATTERN "*.1")
endif()
