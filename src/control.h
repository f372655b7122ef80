#pragma once

#include "app.h"
#include "server.h"

namespace movinara {

// Settings of the control server on the loopback address.
ServerSettings controlSettings();

// The control server's handler: guards every request, then dispatches it.
asio::awaitable<void> control(app& a, Exchange& ex);

} // namespace movinara
