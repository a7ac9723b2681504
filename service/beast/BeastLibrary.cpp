// Beast's and Asio's TLS functions, compiled once for the whole project. Targets that include Beast
// or Asio's TLS stream link vantrel_beast, whose BOOST_BEAST_SEPARATE_COMPILATION tells Beast's
// headers to declare these functions instead of compiling them again in each translation unit.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
