#include "http/guard.h"

namespace movinara {

Guarded guard(const Exchange& ex, std::string_view address, std::string_view token) {
  if (ex.header(http::field::host) != address) return {Guard::wrongHost, {}};
  std::string_view path = ex.path();
  if (path.size() < token.size() + 2 || path[0] != '/' || path.substr(1, token.size()) != token ||
      path[token.size() + 1] != '/')
    return {Guard::wrongPrefix, {}};
  std::string_view rest = path.substr(token.size() + 2);
  // Two Origins leave it open which one the browser meant.
  if (ex.request().count(http::field::origin) > 1) return {Guard::wrongOrigin, rest};
  if (ex.method() == http::verb::post) {
    std::string_view origin = ex.header(http::field::origin);
    if (!origin.starts_with("http://") || origin.substr(7) != address) return {Guard::wrongOrigin, rest};
  }
  return {Guard::passed, rest};
}

} // namespace movinara
