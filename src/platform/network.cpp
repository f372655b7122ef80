#include "platform/network.h"

namespace movinara {

bool isPrivateAddress(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return (address.to_v6().to_bytes()[0] & 0xFE) == 0xFC;
}

bool isLocalPrivateAddress(const std::string& ip) {
  for (const std::string& entry : interfaceAddresses()) {
    auto slash = entry.find('/');
    if (slash == std::string::npos) continue;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(entry.substr(0, slash), ec);
    if (ec) continue;
    if (address.to_string() == ip && isPrivateAddress(address)) return true;
  }
  return false;
}

} // namespace movinara
