# Warnings, sanitizers and fuzzing flags shared by every target of the project.
add_library(vantrel_options INTERFACE)
target_compile_options(vantrel_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                                 -Wold-style-cast -Wcast-align -Woverloaded-virtual)
# Extra flags for code that only tests run (the test programs, their helpers and the test peers such
# as platform-sim), after the build type's: the normal build compiles them unoptimised, since the
# code under test is the libraries, which keep the build type's optimisation.
set(VANTREL_TEST_CXX_FLAGS "" CACHE STRING "Extra compile flags for test programs and test peers")
add_library(vantrel_test_options INTERFACE)
separate_arguments(_test_flags UNIX_COMMAND "${VANTREL_TEST_CXX_FLAGS}")
target_compile_options(vantrel_test_options INTERFACE ${_test_flags})

if(VANTREL_WERROR)
  target_compile_options(vantrel_options INTERFACE -Werror)
endif()
# clang checks the lock rules the code writes down (GUARDED_BY, REQUIRES: service/core/Mutex.h);
# GCC has no such check and ignores the attributes.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(vantrel_options INTERFACE -Wthread-safety)
  # Asio looks for clang's coroutines in <experimental/coroutine>, which only libc++ has; clang
  # compiles libstdc++'s <coroutine>, which Asio then uses as it does under GCC. Everywhere, so that
  # Asio's compiled part and its users agree.
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1)
endif()

if(VANTREL_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(VANTREL_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fences are not understood by TSan; GCC warns about every one of them.
    add_compile_options(-Wno-tsan)
  endif()
elseif(VANTREL_SANITIZE)
  message(FATAL_ERROR "VANTREL_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(_san)
  # Applied globally so that every object, test and tool is instrumented alike.
  add_compile_options(${_san})
  add_link_options(${_san})
endif()

if(VANTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VANTREL_FUZZ needs clang (configure with CXX=clang++-14)")
  endif()
  # Every library is built with coverage instrumentation; only fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
