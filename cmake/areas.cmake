# kavesk_area(NAME [DEPS area...] [LIBS target...] [SOURCES file...]): the static library kavesk_NAME
# built from src/NAME (the GTK window, the programs' entries and the test build's hooks excluded; they
# are built on their own).
# Its include root holds src/NAME alone, so its code and its users see only the areas they link.
function(kavesk_area area)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPS;LIBS;SOURCES")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${area}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/src/(shell/gtk|app/main\\.cpp|app/window_main\\.cpp|app/test_hooks\\.cpp)")
  set(root ${PROJECT_BINARY_DIR}/include/${area})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${area} ${root}/${area} SYMBOLIC)
  add_library(kavesk_${area} STATIC ${sources} ${arg_SOURCES})
  target_include_directories(kavesk_${area} PUBLIC ${root})
  list(TRANSFORM arg_DEPS PREPEND kavesk_)
  target_link_libraries(kavesk_${area} PRIVATE ${arg_DEPS} PUBLIC ${arg_LIBS})
  kavesk_check_includes(kavesk_${area} ${PROJECT_SOURCE_DIR}/src/${area})
endfunction()

# Before `target` compiles, and again whenever a file under `dir` changes: no include there leaves
# the include root (cmake/check_includes.cmake), so the root's limits hold for quoted includes too.
function(kavesk_check_includes target dir)
  file(GLOB_RECURSE checked CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.hpp)
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake)
  set(stamp ${PROJECT_BINARY_DIR}/include_checks/${target}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DSTAMP=${stamp} -P ${script}
    DEPENDS ${checked} ${script}
    COMMENT "Checking the includes of ${dir}" VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()
