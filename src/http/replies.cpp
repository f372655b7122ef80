#include "http/replies.h"

#include "http/assets.h"

namespace movinara {

asio::awaitable<void> respond(Exchange& ex, http::status status, const boost::json::object& value) {
  co_await respondText(ex, status, jsonText(value));
}

asio::awaitable<void> respondText(Exchange& ex, http::status status, std::string text) {
  ex.reply().set(http::field::content_type, "application/json; charset=utf-8");
  text += '\n';
  co_await ex.send(status, text);
}

asio::awaitable<void> notFound(Exchange& ex) {
  ex.reply().erase(http::field::content_length);
  ex.reply().set(http::field::content_type, "text/plain; charset=utf-8");
  ex.reply().set("X-Content-Type-Options", "nosniff");
  co_await ex.send(http::status::not_found, "404 page not found\n");
}

asio::awaitable<void> methodNotAllowed(Exchange& ex) { co_await ex.send(http::status::method_not_allowed, {}); }

asio::awaitable<void> serveAsset(Exchange& ex, std::string_view name) {
  auto data = findAsset(name);
  if (!data) {
    co_await notFound(ex);
    co_return;
  }
  std::string_view extension;
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find_first_of("/\\", dot) == std::string_view::npos)
    extension = name.substr(dot);
  if (extension == ".js") ex.reply().set(http::field::content_type, "text/javascript");
  else if (extension == ".png") ex.reply().set(http::field::content_type, "image/png");
  else if (extension == ".html") ex.reply().set(http::field::content_type, "text/html; charset=utf-8");
  else if (extension == ".css") ex.reply().set(http::field::content_type, "text/css; charset=utf-8");
  co_await ex.send(http::status::ok, *data);
}

asio::awaitable<bool> decodeInto(Exchange& ex, std::span<const JsonField> fields) {
  // A body longer than the limit is left unread, so the connection closes after the reply.
  bool ok = co_await readJson(ex, fields);
  if (!ok) co_await respond(ex, http::status::bad_request, errorObject("Geçersiz istek"));
  co_return ok;
}

} // namespace movinara
