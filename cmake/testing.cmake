# Unit and integration tests. Natively GoogleTest comes from Debian's
# libgtest-dev; for Windows it is built from the sources in Debian's
# googletest package and the test programs run through Wine.
#
# A ctest test that runs a whole test program (a GoogleTest program under
# Wine, a Python script of unittest cases) writes the outcome of each of its
# cases into PM_RESULTS_DIR, so that scripts/test_results.py counts them one
# by one and a skip inside shows as a skip.
set(PM_RESULTS_DIR ${CMAKE_BINARY_DIR}/test-results)

# Test code is compiled without optimisation in every preset: the assertion
# macros expand to a great deal of code, so optimising it is most of the
# build's time, while the tests' run time is spent in the code under test,
# which keeps the preset's optimisation.
#
# The sources of one test program are also compiled together, a few at a
# time (a unity build): each of them parses GoogleTest and the standard
# headers again, which is most of what is left. This took a third off the
# CPU time of a clean sanitizer build.
function(pm_test_code)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE -O0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  endforeach()
endfunction()

if(WIN32)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  pm_test_code(gtest gtest_main)
  set(PM_GTEST_LIBS GTest::gtest GTest::gtest_main)

  # Every test under Wine shares one prefix inside the build folder,
  # initialised once by a setup fixture before the first of them runs.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(PM_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(PM_WINE_ENV "WINEPREFIX=${PM_WINEPREFIX}" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=")
  add_test(NAME wine_prefix_setup
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/e2e/harness.py --ensure-prefix)
  set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine_prefix LABELS wine TIMEOUT 900
                       ENVIRONMENT "PM_WINEPREFIX=${PM_WINEPREFIX}")
else()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  set(PM_GTEST_LIBS GTest::gtest GTest::gtest_main)
endif()

# pm_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l] [RESOURCE_LOCK port6887]
#             [TIMEOUT seconds])
# Natively every test case becomes its own ctest test; for Windows the whole
# test program is one ctest test that runs under Wine.
function(pm_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  pm_test_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${PM_GTEST_LIBS} Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
      set(T_TIMEOUT 600)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "wine;${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                         ENVIRONMENT "${PM_WINE_ENV};GTEST_OUTPUT=xml:Z:${PM_RESULTS_DIR}/${name}.gtest.xml"
                         FIXTURES_REQUIRED wine_prefix)
    if(T_RESOURCE_LOCK)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
    endif()
  else()
    if(NOT T_TIMEOUT)
      set(T_TIMEOUT 300)
    endif()
    set(_props TIMEOUT ${T_TIMEOUT})
    if(T_LABELS)
      list(APPEND _props LABELS "${T_LABELS}")
    endif()
    if(T_RESOURCE_LOCK)
      list(APPEND _props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${_props})
  endif()
endfunction()
