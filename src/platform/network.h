#pragma once

// The PC's network: its interface addresses, which addresses are private ones of its own, and what a
// connection has not yet delivered.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace movinara {

// The PC's interface addresses as "address/prefix length" texts; empty when they cannot be listed.
std::vector<std::string> interfaceAddresses();

// Private addresses: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and fc00::/7.
bool isPrivateAddress(const boost::asio::ip::address& address);

// Whether the text is, in its canonical form, a private address of one of the PC's interfaces.
bool isLocalPrivateAddress(const std::string& ip);

// Of the bytes written to a connected TCP socket, how many its peer has not yet acknowledged (those
// still unsent included); none where the system does not tell.
std::optional<std::uint64_t> unacknowledgedBytes(std::intptr_t socket);

} // namespace movinara
