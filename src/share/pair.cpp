#include "share/pair.h"

#include "platform/network.h"

#include <boost/url/parse.hpp>

namespace movinara {

namespace urls = boost::urls;

namespace {

constexpr std::string_view unreadable = "QR geçersiz";
constexpr std::string_view notMovinara = "Bu QR geçerli bir Movinara yerel bağlantısı değil";
constexpr std::string_view badSessionAddress = "Oturum adresi geçersiz";
constexpr std::string_view badSession = "Oturum geçersiz";

bool hasNulOrLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

bool privateV4(std::uint32_t address) {
  return isPrivateAddress(boost::asio::ip::address(boost::asio::ip::address_v4(address)));
}

// Whether the URL's host is an IP address literal in a private range: RFC 1918 for IPv4,
// fc00::/7 (RFC 4193) for IPv6, an IPv4-mapped IPv6 address counting as its IPv4 address.
bool privateHost(const urls::url_view& url) {
  switch (url.host_type()) {
  case urls::host_type::ipv4: {
    auto address = url.host_ipv4_address();
    // Only the canonical dotted form: "010.0.0.1" means 8.0.0.1 to some readers.
    if (address.to_string() != std::string_view(url.encoded_host_address())) return false;
    return privateV4(address.to_uint());
  }
  case urls::host_type::ipv6: {
    auto address = url.host_ipv6_address();
    auto bytes = address.to_bytes();
    if (address.is_v4_mapped())
      return privateV4(std::uint32_t{bytes[12]} << 24 | std::uint32_t{bytes[13]} << 16 | std::uint32_t{bytes[14]} << 8 |
                       std::uint32_t{bytes[15]});
    return (bytes[0] & 0xFE) == 0xFC;
  }
  default:
    return false;
  }
}

bool sessionCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

} // namespace

Error validPair(const Pair& record) {
  auto parsed = urls::parse_uri_reference(record.URL);
  if (!parsed) return Error(std::string(unreadable));
  const urls::url_view& url = *parsed;

  const bool usable = record.Kind == "movinara" && record.Version == 1 && !record.SSID.empty() &&
                      record.SSID.size() <= 32 && record.Password.size() >= 8 && record.Password.size() <= 63 &&
                      !hasNulOrLineBreak(record.SSID) && !hasNulOrLineBreak(record.Password) &&
                      url.scheme_id() == urls::scheme::http && privateHost(url) && !url.has_userinfo() &&
                      url.encoded_query().empty() && url.encoded_fragment().empty();
  if (!usable) return Error(std::string(notMovinara));

  const std::string path = url.path();
  std::string_view session = path;
  while (session.starts_with('/')) session.remove_prefix(1);
  while (session.ends_with('/')) session.remove_suffix(1);
  if (session.find('/') != std::string_view::npos || session.size() < 32 || session.size() > 64)
    return Error(std::string(badSessionAddress));
  for (char c : session)
    if (!sessionCharacter(c)) return Error(std::string(badSession));
  return {};
}

} // namespace movinara
