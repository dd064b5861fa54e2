# One static library per module: every .cpp under the module's folder, except sub-folders that
# are modules of their own (listed in EXCLUDE_DIRS) and the files listed in EXCLUDE_FILES (a
# program's main, built beside the library).
#
# A module's headers are reached only through its own include root, so a target sees the headers
# of the modules it links and no others: an include of a module above it (or beside it) fails to
# build. The root holds the module's folder under its path below src/ ("core", "shell/qt"), as
# links to the sources, so includes keep their spelling ("core/clock.hpp").
function(nimbrel_module name)
  cmake_parse_arguments(M "" "" "DEPS;EXCLUDE_DIRS;EXCLUDE_FILES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS M_EXCLUDE_DIRS)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${ex}/")
  endforeach()
  foreach(ex IN LISTS M_EXCLUDE_FILES)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  add_library(nimbrel_${name} STATIC ${srcs})
  target_include_directories(nimbrel_${name} PUBLIC ${PROJECT_BINARY_DIR}/include/${name})
  target_link_libraries(nimbrel_${name} PUBLIC ${M_DEPS})
  nimbrel_include_root(${name} EXCLUDE_DIRS ${M_EXCLUDE_DIRS})
endfunction()

# Fills build/include/<name>/<folder below src>/ with one link per entry of the current source
# folder (the sub-modules in EXCLUDE_DIRS left out). A new entry in the folder re-runs the
# configuration, which links it.
function(nimbrel_include_root name)
  cmake_parse_arguments(R "" "" "EXCLUDE_DIRS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(entry IN LISTS entries)
    if(entry IN_LIST R_EXCLUDE_DIRS OR entry STREQUAL "CMakeLists.txt")
      continue()
    endif()
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${entry} ${root}/${folder}/${entry} SYMBOLIC)
  endforeach()
endfunction()

# One GoogleTest executable, registered with ctest under the given labels. COST (seconds, roughly)
# marks the slow suites, which ctest then starts first, so they do not finish last.
function(nimbrel_test name)
  cmake_parse_arguments(T "" "TIMEOUT;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if("unit" IN_LIST T_LABELS)
    add_dependencies(unit_tests ${name})
  endif()
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} COST ${T_COST})
endfunction()
