#pragma once

// The hosting task: a share in which the PC serves the phone, on the temporary network or a chosen address.

#include "share/state.h"

#include <memory>
#include <string>

namespace movinara {

// The hosting task: finds the share's address (the given one, or the temporary network's), opens
// the transfer server there on the io_context and publishes the share link. Reports only through
// the share. Runs as a task of the share.
asio::awaitable<void> host(app& a, std::shared_ptr<Share> share, std::string ip);

} // namespace movinara
