#pragma once

// Byte ranges of a reply: which part of a representation a GET asks for, the representation's
// validators, and the head of the reply that follows from them.

#include "http/server.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace movinara {

// `length` bytes of a representation from its byte `first` on.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// What a request gets of a representation.
enum class RangeKind { whole, part, unsatisfiable };

struct Ranged {
  RangeKind kind = RangeKind::whole;
  ByteRange range;
};

// What a request with these Range and If-Range headers gets of a representation of `size` bytes
// with those validators. One satisfiable range ("bytes=a-b", "a-", "-n") gives its part; one that
// starts at or past the end, or asks for a suffix of nothing, is unsatisfiable; anything else (no
// Range, another unit, several ranges, a malformed one, an If-Range that names another version)
// gives the whole.
Ranged chooseRange(std::string_view range, std::string_view ifRange, std::string_view etag,
                   std::string_view lastModified, std::uint64_t size);

// The HTTP-date of a moment given in seconds since 1970: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::int64_t seconds);

// Sends the head of the reply to a GET or HEAD of a representation of `size` bytes with its strong
// validators, as its Range and If-Range choose: 200 with the whole, 206 with the part, or the bare
// 416. Gives the bytes that the body carries next; none when no body follows (416, HEAD, or a head
// that could not be written).
asio::awaitable<std::optional<ByteRange>> sendRangedHead(Exchange& ex, std::uint64_t size, std::string_view etag,
                                                         std::string_view lastModified);

} // namespace movinara
