// Asio's own functions, compiled once for the whole project. Every target that includes Asio links
// vantrel_asio, whose BOOST_ASIO_SEPARATE_COMPILATION tells Asio's headers to declare these
// functions instead of compiling them again in each translation unit.
#include <boost/asio/impl/src.hpp>
