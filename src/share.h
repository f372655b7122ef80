#pragma once

// Shares in which the PC serves the phone: the control route that opens one, the hosting task,
// and the transfer server's handler with its operations.

#include "app.h"
#include "json.h"
#include "server.h"

#include <array>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace movinara {

// The body of the control route "host": the share's direction and, optionally, its address.
struct HostRequest {
  std::string mode;
  std::string ip;
  std::array<JsonField, 2> fields() { return {{{"mode", &mode}, {"ip", &ip}}}; }
};

// Settings of the transfer server on the share's address.
ServerSettings transferSettings();

// Private addresses: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and fc00::/7.
bool isPrivateAddress(const asio::ip::address& address);

// Whether the text is, in its canonical form, a private address of one of the PC's interfaces.
bool isLocalPrivateAddress(const std::string& ip);

// The control route POST "host": checks the request, claims the share mode and starts the
// hosting task.
asio::awaitable<void> hostRoute(app& a, Exchange& ex);

// The hosting task: finds the share's address (the given one, or the temporary network's),
// opens the transfer server there on the io_context and publishes the share link.
void host(app& a, asio::io_context& context, std::string ip);

// The transfer server's handler: its guard, then the route of the request.
asio::awaitable<void> transfer(app& a, Exchange& ex, const std::string& token, const std::string& address);

} // namespace movinara
