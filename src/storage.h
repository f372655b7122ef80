#pragma once

// Storing the files that arrive as request bodies: uploads from the phone and prepared copies.

#include "app.h"
#include "server.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace movinara {

// The largest file accepted, in bytes (1 GiB).
inline constexpr std::int64_t largestFile = 1073741824;
// The longest file name kept, in bytes of UTF-8.
inline constexpr std::size_t longestName = 180;
// How many files the user may prepare for sending.
inline constexpr std::size_t mostPreparedFiles = 20;

// A safe Windows file name (the same on every system) for a name the browser sent. Never empty.
std::string cleanName(std::string_view name);

// Decodes a URI query component ("%41" is "A", "+" is a space); malformed text gives "".
std::string decodeQueryComponent(std::string_view text);

// The private folder that holds the prepared copies: the temporary folder, "Movinara-" and the
// control token.
std::string stagingFolder(const app& a);

// Removes the prepared copies among the files, those in the staging folder; received files stay.
// Failures are ignored.
void removeStagingCopies(const app& a, const std::vector<std::shared_ptr<item>>& files);

// Stores the request body as a new file in the staging folder (prepare) or the receive folder,
// under the cleaned X-File-Name, never replacing a file. Gives the new record, or sets the error.
asio::awaitable<std::shared_ptr<item>> save(app& a, Exchange& ex, bool prepare, Error& error);

} // namespace movinara
