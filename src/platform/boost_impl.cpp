// The compiled parts of the header-only Boost libraries, built once for the whole program.
// Boost.JSON has a file of its own, so that the hotspot companion takes it without the rest.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/url/src.hpp>
