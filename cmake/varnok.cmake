# varnok_library(name folder deps... [EXCLUDE subfolders...]): a static library of every
# .cpp below the folder, except those below the named subfolders (libraries of their own).
# A folder with no sources yet becomes an interface library, so later folders can link it.
# The source root is the include directory inside this tree only; cmake/install.cmake
# gives the installed targets theirs.
function(varnok_library name folder)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "" "EXCLUDE")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${excluded}/")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>)
    target_link_libraries(${name} PUBLIC ${ARG_UNPARSED_ARGUMENTS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>)
    target_link_libraries(${name} INTERFACE ${ARG_UNPARSED_ARGUMENTS})
  endif()
endfunction()

# varnok_tests(label folder deps...): one GoogleTest program per area, every test labelled.
function(varnok_tests label folder)
  varnok_test_program(test_${label} ${label} ${folder} ${ARGN})
endfunction()

# varnok_test_program(target label folder deps... [RECURSE] [EXCLUDE subfolders...]): a
# GoogleTest program of its own for a folder whose tests carry the label of an area that
# already has one. With RECURSE it also takes the tests of the folder's subfolders (those
# of a folder split by concern), except those below the named subfolders.
function(varnok_test_program target label folder)
  cmake_parse_arguments(PARSE_ARGV 3 ARG "RECURSE" "" "EXCLUDE")
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  endif()
  foreach(excluded ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${excluded}/")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_UNPARSED_ARGUMENTS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    PROPERTIES LABELS ${label} TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
endfunction()
