# cmake -DCHECK=cmake/check_includes.cmake -DWORK=folder -P include_guard.cmake: the include check
# refuses each way out of an area's include root and lets the includes that stay inside pass.
file(REMOVE_RECURSE ${WORK})
set(area ${WORK}/game)
file(WRITE ${area}/inside.cpp
  "#include \"game/download.hpp\"\n#include \"sub/local.hpp\"\n#include <vector>\n// #include \"../launch/outcome.hpp\" in a comment is text\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DDIR=${area} -P ${CHECK} RESULT_VARIABLE code ERROR_VARIABLE out)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "includes inside the root were refused:\n${out}")
endif()

foreach(name "../launch/outcome.hpp" "game/../launch/outcome.hpp" "<../launch/launch/outcome.hpp>"
             "/work/src/launch/outcome.hpp" "..\\\\launch\\\\outcome.hpp")
  if(name MATCHES "^<")
    set(line "include ${name}")
  else()
    set(line "include \"${name}\"")
  endif()
  file(WRITE ${area}/upward.hpp "#pragma once\n  #  ${line}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DDIR=${area} -P ${CHECK} RESULT_VARIABLE code ERROR_VARIABLE out)
  if(code EQUAL 0 OR NOT out MATCHES "upward.hpp")
    message(FATAL_ERROR "the include ${name} was not refused:\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
