# Writes the built program's completion scripts and manual pages below OUT, from the program
# itself, so that they describe exactly the commands it has:
#   cmake -DVESK=<program> -DOUT=<dir> -P GenerateDocs.cmake
# OUT/completions/{bash/vesk,zsh/_vesk,fish/vesk.fish}, OUT/man1/*.1
if(NOT VESK OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DVESK=<program> -DOUT=<dir> -P GenerateDocs.cmake")
endif()

function(run_vesk)
  execute_process(COMMAND ${VESK} ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err
                  OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${VESK} ${ARGN} failed (${rc}): ${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

foreach(entry "bash|vesk" "zsh|_vesk" "fish|vesk.fish")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 shell)
  list(GET entry 1 name)
  run_vesk(completion ${shell})
  file(WRITE ${OUT}/completions/${shell}/${name} "${out}")
endforeach()

# Pages of commands that no longer exist must not linger.
file(REMOVE_RECURSE ${OUT}/man1)
run_vesk(__man ${OUT}/man1)
