// Asio's non-template TLS parts, compiled once (the runtime compiles the rest
// of Asio separately, so these must be too).
#include <utility>

#include <boost/asio/ssl/impl/src.hpp>
