# Helpers that declare the project's libraries, tests, benchmarks and fuzz targets the same way.

# vantrel_library(NAME SOURCES ... [PUBLIC libs...] [PRIVATE libs...])
function(vantrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE vantrel_options ${ARG_PRIVATE})
endfunction()

# vantrel_add_test(NAME SOURCES ... LIBS ... [LABELS ...] [PROPERTIES ...])
# One GoogleTest executable, registered with CTest case by case; PROPERTIES are further CTest
# properties of every case (for example FIXTURES_REQUIRED).
function(vantrel_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # One translation unit per test program: each file's own code is small beside GoogleTest's,
  # GoogleMock's and the project's headers, which are then parsed once per program instead of once
  # per file (the test programs' compile time falls from about 190 to 75 s of CPU).
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                           UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  target_link_libraries(${name} PRIVATE vantrel_options vantrel_test_options vantrel_testsupport ${ARG_LIBS} GTest::gmock
                                         GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # The Windows build's programs run under wine, each as a whole (tests/windows/run-under-wine.sh).
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS "${ARG_LABELS}" ${ARG_PROPERTIES})
  endif()
endfunction()

# vantrel_add_bench(NAME SOURCES ... LIBS ...)
function(vantrel_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE vantrel_options ${ARG_LIBS} benchmark::benchmark)
endfunction()

# vantrel_add_fuzzer(NAME SOURCES ... LIBS ...): a libFuzzer target (clang only).
function(vantrel_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_libraries(${name} PRIVATE vantrel_options ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
