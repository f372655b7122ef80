#pragma once

// Storing the files that arrive as request bodies: uploads from the phone and prepared copies.

#include "app.h"
#include "files.h"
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

// The private folder that holds the prepared copies.
std::string stagingFolder(const app& a);

// Removes the prepared copies among the files, those in the staging folder; received files stay.
// Failures are ignored.
void removeStagingCopies(const app& a, const std::vector<std::shared_ptr<item>>& files);

// Makes this run's staging folder in `temp`: "Movinara-" and a random part, readable by the owner
// only. Its lock file, the same name and ".lock", is taken first and held through `lock` for the
// life of the run, which tells other runs that the folder is in use. Gives the folder; when it
// could not be made, the error is set and the folder given is one that a later attempt to make it
// fails on with the system's reason.
std::string createStagingFolder(const std::string& temp, File& lock, Error& error);

// Removes from `temp` the staging folders of runs that no longer run, with their lock files.
// Gives whether another run is running.
bool removeStaleStagingFolders(const std::string& temp);

// Removes from the folder the temporary files that the saves of an ended run left there, and
// nothing else.
void removeLeftTemporaries(const std::string& folder);

// Removes what must not outlive the run: the temporary files of the saves under way and the
// staging folder. For the moment before the process exits.
void removeRunFiles(app& a);

// Stores the request body as a new file in the staging folder (prepare) or the receive folder,
// under the cleaned X-File-Name, never replacing a file. Gives the new record, or sets the error.
asio::awaitable<std::shared_ptr<item>> save(app& a, Exchange& ex, bool prepare, Error& error);

} // namespace movinara
