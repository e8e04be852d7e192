# tavo_add_library(name SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   A component library: include/ is its public interface, src/ its implementation.
function(tavo_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_SOURCES)  # a component whose interface is all headers
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# tavo_add_test(name SOURCES ... [DEPS ...])
#   A GoogleTest executable; every test case becomes one CTest test. Tests find repository
#   files (fixture generators) through TAVO_SOURCE_DIR.
function(tavo_add_test name)
  if(NOT TAVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} tavo_test_support GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "TAVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}" LABELS unit)
endfunction()

# tavo_add_bench(name SOURCES ... [DEPS ...]): a benchmark program; never part of the tests.
function(tavo_add_bench name)
  if(NOT TAVO_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} tavo_test_support)
endfunction()
