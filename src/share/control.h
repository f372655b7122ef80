#pragma once

// The control server on the loopback address: its settings, its guard and every route of the control page.

#include "http/server.h"
#include "platform/json.h"
#include "share/state.h"

#include <array>
#include <string>

namespace movinara {

// The body of the control route "host": the share's direction and, optionally, its address.
struct HostRequest {
  std::string mode;
  std::string ip;
  std::array<JsonField, 2> fields() { return {{{"mode", &mode}, {"ip", &ip}}}; }
};

// Settings of the control server on the loopback address.
ServerSettings controlSettings();

// The control server's handler: guards every request, then dispatches it to its route.
asio::awaitable<void> control(app& a, Exchange& ex);

} // namespace movinara
