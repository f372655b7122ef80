#pragma once

// The reply conventions that both servers share.

#include "http/body.h"
#include "http/headers.h"
#include "http/server.h"
#include "platform/json.h"

#include <array>
#include <string_view>

#include <boost/json/object.hpp>

namespace movinara {

// Writes a complete JSON reply: the compact text of the value and one line feed.
asio::awaitable<void> respond(Exchange& ex, http::status status, const boost::json::object& value);

// The same for a JSON text made earlier, such as a snapshot taken under the lock.
asio::awaitable<void> respondText(Exchange& ex, http::status status, std::string text);

// The plain "404 page not found" reply.
asio::awaitable<void> notFound(Exchange& ex);

// The bare 405 reply: no body, no content type.
asio::awaitable<void> methodNotAllowed(Exchange& ex);

// Writes the built-in file web/<name>, or the plain 404.
asio::awaitable<void> serveAsset(Exchange& ex, std::string_view name);

// Reads the JSON request body into the fields. On failure it has already replied 400
// {"error":"Geçersiz istek"} and gives false.
asio::awaitable<bool> decodeInto(Exchange& ex, std::span<const JsonField> fields);

// Reads the JSON request body into a record that lists its members with fields().
template <class Record> asio::awaitable<bool> decode(Exchange& ex, Record& target) {
  auto fields = target.fields();
  co_return co_await decodeInto(ex, fields);
}

} // namespace movinara
