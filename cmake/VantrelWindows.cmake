# The libraries of the 64-bit Windows build (scripts/build windows, mingw-w64), in place of
# VantrelDependencies' Debian packages:
# - header-only libraries (Boost's Asio and Beast, fmt, CLI11, nlohmann-json, SimpleIni) taken from
#   the Linux headers, each through a folder of its own so that no glibc header is ever seen;
# - zlib from Debian's mingw package;
# - SQLite, SOCI (SQLite and ODBC backends) and GoogleTest built from Debian's sources by
#   scripts/mingw-deps into VANTREL_MINGW_DEPS (include/, lib/).
# Sets VANTREL_OS to "windows": each file under service/*/os/ has a twin per system, chosen by it.
set(VANTREL_OS windows)
# What the Windows twins call: the registry and the control manager, the working set, the
# time-change broadcast, the keep-alive settings of a socket, the wide command line split into words.
set(VANTREL_OS_LIBS advapi32 psapi user32 ws2_32 shell32 iphlpapi)
set(VANTREL_MINGW_DEPS "" CACHE PATH "Prefix of the mingw builds of SQLite, SOCI and GoogleTest (scripts/mingw-deps)")
if(NOT VANTREL_MINGW_DEPS OR NOT EXISTS "${VANTREL_MINGW_DEPS}/include/soci/soci.h")
  message(FATAL_ERROR "VANTREL_MINGW_DEPS must name the folder scripts/mingw-deps built (it prints it)")
endif()

# Windows 10 / Server 2016 and later; Unicode (wide) Win32 calls throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# localtime_r and gmtime_r, as the C library of mingw-w64 offers them.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# Large objects (Asio, Beast, the unity test programs) exceed the default section count of COFF.
add_compile_options(-Wa,-mbig-obj)

# One folder per header-only library, holding a link to its headers only.
set(_headers ${CMAKE_BINARY_DIR}/linux-headers)
file(MAKE_DIRECTORY ${_headers})
foreach(entry boost fmt CLI nlohmann SimpleIni.h ConvertUTF.h)
  if(EXISTS /usr/include/${entry})
    file(CREATE_LINK /usr/include/${entry} ${_headers}/${entry} SYMBOLIC)
  endif()
endforeach()

add_library(vantrel_win_headers INTERFACE)
target_include_directories(vantrel_win_headers SYSTEM INTERFACE ${_headers})

add_library(Boost::headers INTERFACE IMPORTED)
target_link_libraries(Boost::headers INTERFACE vantrel_win_headers)
# Boost.System as a header-only library; Asio's Windows sockets and wide paths.
target_compile_definitions(Boost::headers INTERFACE BOOST_ERROR_CODE_HEADER_ONLY BOOST_SYSTEM_NO_LIB
                                                    BOOST_DATE_TIME_NO_LIB BOOST_REGEX_NO_LIB)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE vantrel_win_headers)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_link_libraries(CLI11::CLI11 INTERFACE vantrel_win_headers)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE vantrel_win_headers)
add_library(PkgConfig::SIMPLEINI INTERFACE IMPORTED)
target_link_libraries(PkgConfig::SIMPLEINI INTERFACE vantrel_win_headers)
# Debian compiles SimpleIni's templates into its Linux library; here the header compiles them.
target_compile_definitions(PkgConfig::SIMPLEINI INTERFACE SI_IMPLEMENTATION)
# The service manager's notifications are the control manager's status reports on Windows.
add_library(PkgConfig::LIBSYSTEMD INTERFACE IMPORTED)

set(ZLIB_USE_STATIC_LIBS ON)  # inside the programs, not a zlib1.dll beside them
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

# SQLite and SOCI, static, with the ODBC backend linked in (SQL Server and MySQL through ODBC).
set(_deps ${VANTREL_MINGW_DEPS})
add_library(vantrel_soci INTERFACE)
target_include_directories(vantrel_soci SYSTEM INTERFACE ${_deps}/include)
target_link_libraries(vantrel_soci INTERFACE ${_deps}/lib/libsoci_odbc_4_0.a ${_deps}/lib/libsoci_sqlite3_4_0.a
                      ${_deps}/lib/libsoci_core_4_0.a ${_deps}/lib/libsqlite3.a odbc32 Boost::headers)

if(VANTREL_TESTS)
  add_library(GTest::gtest INTERFACE IMPORTED)
  target_include_directories(GTest::gtest SYSTEM INTERFACE ${_deps}/include)
  target_link_libraries(GTest::gtest INTERFACE ${_deps}/lib/libgtest.a Threads::Threads)
  add_library(GTest::gmock INTERFACE IMPORTED)
  target_link_libraries(GTest::gmock INTERFACE ${_deps}/lib/libgmock.a GTest::gtest)
  add_library(GTest::gtest_main INTERFACE IMPORTED)
  target_link_libraries(GTest::gtest_main INTERFACE ${_deps}/lib/libgtest_main.a GTest::gtest)
endif()

# The parts that still build on OpenSSL and libcurl (the TLS layer of the platform link and the
# tools that speak HTTPS) have no Windows build yet: these names let the whole tree be configured,
# and scripts/build windows builds by name only what does build.
foreach(t OpenSSL::SSL OpenSSL::Crypto CURL::libcurl)
  add_library(${t} INTERFACE IMPORTED)
endforeach()
