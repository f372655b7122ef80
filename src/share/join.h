#pragma once

// The joining task: joining an Android phone's own Wi-Fi network from the pairing record in its QR
// code, then probing the phone's transfer page until the link ends.

#include "share/pair.h"
#include "share/state.h"

#include <chrono>
#include <memory>

namespace movinara {

// How long the joining task waits after a failed reachability probe and before each probe of the
// link, and how long one probe of the phone's page may take, response included.
inline constexpr std::chrono::seconds joinPause{1};
inline constexpr std::chrono::seconds probeLimit{2};

// The joining task: joins the phone's network from the record, publishes the phone's page as the
// link once it answers, watches the link until it ends, and deletes the temporary WLAN profile.
// Reports only through the share. Runs as a task of the share.
asio::awaitable<void> join(std::shared_ptr<Share> share, Pair record, Clock::duration pause = joinPause,
                           Clock::duration limit = probeLimit);

} // namespace movinara
