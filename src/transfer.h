#pragma once

// The transfer server's operations that the phone's page uses during a share.

#include "app.h"
#include "server.h"

#include <optional>
#include <string>
#include <string_view>

namespace movinara {

// The most files one upload batch may announce.
inline constexpr std::int64_t largestBatch = 20;

// The number in X-Batch-Count: decimal with an optional sign; none when absent or malformed.
std::optional<std::int64_t> batchCount(std::string_view text);

asio::awaitable<void> state(app& a, Exchange& ex);
asio::awaitable<void> finish(app& a, Exchange& ex);
asio::awaitable<void> upload(app& a, Exchange& ex);
asio::awaitable<void> download(app& a, Exchange& ex, std::string id);
asio::awaitable<void> received(app& a, Exchange& ex);

} // namespace movinara
