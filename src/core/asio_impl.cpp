// The compiled part of Boost.Asio, its SSL layer and Boost.Beast, built once
// here instead of inline in every file that includes them. The build defines
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION for
// everything that links vantorel_lib (see CMakeLists.txt), so the headers
// elsewhere only declare what this file defines.

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
