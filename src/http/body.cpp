#include "http/body.h"

#include <array>

namespace movinara {

boost::asio::awaitable<bool> readJson(ByteSource& body, std::span<const JsonField> fields) {
  std::array<char, requestBodyLimit> text;
  std::size_t size = 0;
  boost::beast::error_code ec;
  while (size < text.size()) {
    std::size_t n = co_await body.readSome(std::span<char>(text).subspan(size), ec);
    size += n;
    if (ec || n == 0) break;
  }
  co_return !ec && decodeJson(std::string_view(text.data(), size), fields);
}

} // namespace movinara
