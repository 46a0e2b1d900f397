# cmake -DCLANG=clang++-19 -DCOMMANDS=build/compile_commands.json -DSOURCE=root -DBINARY=build -DWORK=folder
#   [-DJOBS=n] -P clang_compile.cmake
# Compiles the launcher's own sources (src/ and what the build generates for it; not the tests or the
# tools) with Clang, with the very flags of the build's compile commands, warnings as errors, and
# without making code: the sources must build with both compilers. The compiles run in parallel through
# a Ninja file of their own in WORK, so a file that has not changed since it last passed is not compiled
# again.
if(NOT CLANG)
  message(FATAL_ERROR "Clang 19 (clang++-19) is needed; scripts/setup installs it")
endif()
if(NOT EXISTS ${COMMANDS})
  message(FATAL_ERROR "no compile commands at ${COMMANDS}: configure the build first")
endif()

# Text as Ninja reads it: in a value a dollar is doubled; in a path, a space and a colon are escaped too.
function(ninja_value out text)
  string(REPLACE "$" "$$" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
function(ninja_path out text)
  ninja_value(text "${text}")
  string(REPLACE " " "$ " text "${text}")
  string(REPLACE ":" "$:" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(READ ${COMMANDS} db)
string(JSON count LENGTH "${db}")
string(CONCAT ninja "rule clang\n"
  "  command = cd $dir && $compile -fsyntax-only -Werror -MD -MT $out -MF $out.d && touch $out\n"
  "  depfile = $out.d\n  deps = gcc\n  description = Clang $file\n\n")
set(compiled 0)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON file GET "${db}" ${i} file)
  string(JSON dir GET "${db}" ${i} directory)
  string(JSON command GET "${db}" ${i} command)
  string(FIND "${file}" "${SOURCE}/src/" at_sources)
  string(FIND "${file}" "${BINARY}/" at_generated)
  string(FIND "${file}" "${BINARY}/tests/" at_tests)
  if(NOT (at_sources EQUAL 0 OR (at_generated EQUAL 0 AND NOT at_tests EQUAL 0)))
    continue()
  endif()
  # The build's own compiler gives way to Clang; the object file it names is not made.
  string(FIND "${command}" " " compiler_end)
  string(SUBSTRING "${command}" ${compiler_end} -1 arguments)
  string(REGEX REPLACE " -o [^ ]+" "" arguments "${arguments}")
  ninja_value(command "${CLANG}${arguments}")
  ninja_value(dir "${dir}")
  ninja_path(input "${file}")
  # A stamp at an absolute path, as the compile runs in the build's folder.
  ninja_path(stamp "${WORK}/${i}.ok")
  ninja_value(file "${file}")
  string(APPEND ninja "build ${stamp}: clang ${input}\n  dir = ${dir}\n  compile = ${command}\n  file = ${file}\n")
  math(EXPR compiled "${compiled} + 1")
endforeach()
if(compiled EQUAL 0)
  message(FATAL_ERROR "no source of the launcher among the compile commands of ${COMMANDS}")
endif()

file(MAKE_DIRECTORY ${WORK})
# Written only when it changes, so that Ninja keeps what it knows of the last run.
file(CONFIGURE OUTPUT ${WORK}/build.ninja CONTENT "${ninja}" @ONLY)
set(jobs)
if(JOBS)
  set(jobs -j ${JOBS})
endif()
execute_process(COMMAND ninja -C ${WORK} ${jobs} -k 0 RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "${compiled} sources of the launcher: Clang refused or warned about some (above)")
endif()
message(STATUS "${compiled} sources of the launcher compile with Clang without a warning")
