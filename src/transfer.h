#pragma once

// The transfer server's operations that the phone's page uses during a share.

#include "app.h"
#include "server.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace movinara {

// The most files one upload batch may announce.
inline constexpr std::int64_t largestBatch = 20;

// The number in X-Batch-Count: decimal with an optional sign; none when absent or malformed.
std::optional<std::int64_t> batchCount(std::string_view text);

// The Content-Disposition of a download: an attachment named in ASCII (every other character, and
// the ones that readers of the header stumble on, as "_") and in UTF-8 (RFC 6266, RFC 5987).
std::string contentDisposition(std::string_view name);

// While a download streams, its record's Loaded follows it after every mebibyte and every 200 ms.
inline constexpr std::uint64_t progressBytes = 1 << 20;
inline constexpr std::chrono::milliseconds progressTime{200};

asio::awaitable<void> state(app& a, Exchange& ex);
asio::awaitable<void> finish(app& a, Exchange& ex);
asio::awaitable<void> upload(app& a, Exchange& ex);
asio::awaitable<void> download(app& a, Exchange& ex, std::string id);
asio::awaitable<void> received(app& a, Exchange& ex);

} // namespace movinara
