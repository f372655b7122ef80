#pragma once

// The hosting task: a share in which the PC serves the phone, on the temporary network or a chosen address.

#include "app.h"
#include "server.h"

#include <string>

namespace movinara {

// The hosting task: finds the share's address (the given one, or the temporary network's),
// opens the transfer server there on the io_context and publishes the share link. Reports only
// through the state. The caller must not hold a.mu.
void host(app& a, asio::io_context& context, std::string ip);

} // namespace movinara
