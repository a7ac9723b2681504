// Beast's functions, compiled once for the whole project (see BeastLibrary.cpp); the Windows build
// has no OpenSSL, so Asio's TLS stream is not among them.
#include <boost/beast/src.hpp>
