#include "http/headers.h"

namespace movinara {

void headers(boost::beast::http::fields& reply) {
  namespace http = boost::beast::http;
  reply.set(http::field::cache_control, "no-store");
  reply.set("Referrer-Policy", "no-referrer");
  reply.set("X-Content-Type-Options", "nosniff");
  reply.set("Content-Security-Policy",
            "default-src 'self'; script-src 'self'; style-src 'self'; "
            "img-src 'self' blob: data:; media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'");
}

} // namespace movinara
