// Asio's non-template parts, compiled once for the whole program
// (BOOST_ASIO_SEPARATE_COMPILATION is set for everything that links the
// runtime).
#include <utility>

#include <boost/asio/impl/src.hpp>
