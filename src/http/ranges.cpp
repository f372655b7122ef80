#include "http/ranges.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

namespace movinara {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Decimal digits only; a number too large to hold becomes the largest one, which lies past any end.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (most - digit) / 10 ? most : value * 10 + digit;
  }
  return value;
}

bool isBytes(std::string_view unit) {
  constexpr std::string_view bytes = "bytes";
  return unit.size() == bytes.size() && std::equal(unit.begin(), unit.end(), bytes.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

} // namespace

Ranged chooseRange(std::string_view range, std::string_view ifRange, std::string_view etag,
                   std::string_view lastModified, std::uint64_t size) {
  const Ranged whole;
  if (range.empty()) return whole;
  // Another version than the one the client holds a part of: it needs all of this one.
  if (!ifRange.empty() && ifRange != etag && ifRange != lastModified) return whole;
  const auto equals = range.find('=');
  if (equals == std::string_view::npos || !isBytes(trim(range.substr(0, equals)))) return whole;
  const std::string_view spec = trim(range.substr(equals + 1));
  // Several ranges would need a multipart body; the whole serves them as well.
  if (spec.find(',') != std::string_view::npos) return whole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view firstText = spec.substr(0, dash), lastText = spec.substr(dash + 1);
  const Ranged unsatisfiable{RangeKind::unsatisfiable, {}};
  if (firstText.empty()) {
    const auto suffix = number(lastText);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return unsatisfiable;
    const auto length = std::min(*suffix, size);
    return {RangeKind::part, {size - length, length}};
  }
  const auto first = number(firstText);
  const auto last = lastText.empty() ? std::optional(std::numeric_limits<std::uint64_t>::max()) : number(lastText);
  if (!first || !last || *last < *first) return whole;
  if (*first >= size) return unsatisfiable;
  return {RangeKind::part, {*first, std::min(*last, size - 1) - *first + 1}};
}

std::string httpDate(std::int64_t seconds) {
  seconds = std::max<std::int64_t>(seconds, 0);
  const std::int64_t days = seconds / 86400, rest = seconds % 86400;
  // The civil date of a day count since 1970, by eras of 400 years that begin on 1 March.
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = shifted / 146097;
  const std::int64_t dayOfEra = shifted - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  static constexpr std::array<const char*, 7> weekdays{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT", weekdays[days % 7],
                static_cast<int>(day), months[month - 1], static_cast<int>(year), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return text.data();
}

asio::awaitable<std::optional<ByteRange>> sendRangedHead(Exchange& ex, std::uint64_t size, std::string_view etag,
                                                         std::string_view lastModified) {
  auto& reply = ex.reply();
  reply.set(http::field::accept_ranges, "bytes");
  reply.set(http::field::etag, etag);
  reply.set(http::field::last_modified, lastModified);
  const Ranged chosen =
      chooseRange(ex.header(http::field::range), ex.header(http::field::if_range), etag, lastModified, size);
  if (chosen.kind == RangeKind::unsatisfiable) {
    reply.set(http::field::content_range, "bytes */" + std::to_string(size));
    co_await ex.send(http::status::range_not_satisfiable, {});
    co_return std::nullopt;
  }
  ByteRange part{0, size};
  auto status = http::status::ok;
  if (chosen.kind == RangeKind::part) {
    part = chosen.range;
    status = http::status::partial_content;
    reply.set(http::field::content_range, "bytes " + std::to_string(part.first) + "-" +
                                              std::to_string(part.first + part.length - 1) + "/" +
                                              std::to_string(size));
  }
  const bool sent = co_await ex.sendHead(status, part.length);
  if (!sent || ex.method() == http::verb::head) co_return std::nullopt;
  co_return part;
}

} // namespace movinara
