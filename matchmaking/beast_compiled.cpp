// Beast's and Asio's TLS compiled parts (BOOST_BEAST_SEPARATE_COMPILATION is set for the whole
// build): compiled here once instead of in each WebSocket translation unit.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
