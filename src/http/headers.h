#pragma once

// The security headers that every reply of both servers carries, the HTTP layer's own included.

#include <boost/beast/http/fields.hpp>

namespace movinara {

// Sets the four security headers, replacing any earlier value.
void headers(boost::beast::http::fields& reply);

} // namespace movinara
