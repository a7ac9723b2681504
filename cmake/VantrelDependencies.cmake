# Finds the libraries the project builds on (all from Debian packages; scripts/bootstrap installs them).
find_package(Threads REQUIRED)
if(VANTREL_CIPHER_ONLY)
  return()  # Cryvane and Halvex need nothing beyond the compiler
endif()
if(WIN32)
  include(VantrelWindows)  # the 64-bit Windows build of the service
  return()
endif()
# Each file under service/*/os/ has a twin per system (_posix here, _windows there).
set(VANTREL_OS posix)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(SIMPLEINI REQUIRED IMPORTED_TARGET simpleini)
# sd_notify for the service host's reports to systemd
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)

if(VANTREL_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VANTREL_BENCH AND NOT VANTREL_SANITIZE)
  find_package(benchmark REQUIRED)
endif()

# SOCI ships neither a CMake config nor a .pc file: find its header and libraries by hand. Its
# headers need Boost's; the MySQL backend's header includes the MariaDB client's. The ODBC backend
# (SQL Server) is loaded by name at run time, so it needs no headers here.
find_path(SOCI_INCLUDE_DIR soci/soci.h REQUIRED)
find_library(SOCI_CORE_LIBRARY soci_core REQUIRED)
find_library(SOCI_SQLITE3_LIBRARY soci_sqlite3 REQUIRED)
find_library(SOCI_MYSQL_LIBRARY soci_mysql REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
add_library(vantrel_soci INTERFACE)
target_include_directories(vantrel_soci SYSTEM INTERFACE ${SOCI_INCLUDE_DIR})
target_link_libraries(vantrel_soci INTERFACE ${SOCI_SQLITE3_LIBRARY} ${SOCI_MYSQL_LIBRARY} ${SOCI_CORE_LIBRARY}
                      SQLite::SQLite3 PkgConfig::MARIADB Boost::headers ${CMAKE_DL_LIBS})
