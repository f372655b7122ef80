#pragma once

// Request bodies: a source of bytes that arrive piece by piece, and a JSON body read into a record.

#include "platform/json.h"

#include <cstddef>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>

namespace movinara {

// Bytes that arrive piece by piece, such as a request body.
class ByteSource {
public:
  virtual ~ByteSource() = default;
  // Reads the next bytes into `into` and gives how many arrived; 0 at the end. A failure (the
  // peer went away, a malformed body) sets ec.
  virtual boost::asio::awaitable<std::size_t> readSome(std::span<char> into, boost::beast::error_code& ec) = 0;
};

// The most bytes of a JSON request body that are read.
inline constexpr std::size_t requestBodyLimit = 8192;

// Reads the first JSON value of the body, within requestBodyLimit bytes, into the fields by the
// rules of decodeJson. A body longer than the limit is left unread beyond it.
boost::asio::awaitable<bool> readJson(ByteSource& body, std::span<const JsonField> fields);

} // namespace movinara
