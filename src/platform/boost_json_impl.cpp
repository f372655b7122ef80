// The compiled part of Boost.JSON, built once; the program and the hotspot companion share it.
#include <boost/json/src.hpp>
