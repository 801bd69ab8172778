// Asio's compiled part, once for every program: BOOST_ASIO_SEPARATE_COMPILATION is set for the
// whole build, so no other translation unit compiles Asio's scheduler and sockets again.
#include <boost/asio/impl/src.hpp>
