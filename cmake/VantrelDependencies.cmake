# Finds the libraries the project builds on (all from Debian packages; scripts/bootstrap installs them).
find_package(Threads REQUIRED)
if(VANTREL_CIPHER_ONLY)
  return()  # Cryvane and Halvex need nothing beyond the compiler
endif()
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(SIMPLEINI REQUIRED IMPORTED_TARGET simpleini)
find_package(nlohmann_json 3.11 REQUIRED)

if(VANTREL_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VANTREL_BENCH AND NOT VANTREL_SANITIZE)
  find_package(benchmark REQUIRED)
endif()
