#pragma once

// Random identifiers for tokens, names and passphrases.

#include <string>

namespace movinara {

// 48 lowercase hexadecimal digits from the system's cryptographic random source.
// The process ends at once if that source fails.
std::string secret();

} // namespace movinara
