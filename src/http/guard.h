#pragma once

// The guard in front of both servers' routes: the request's Host, its path's token prefix and a POST's Origin.

#include "http/server.h"

#include <string_view>

namespace movinara {

// What the guard found. It looks in this order and stops at the first test that fails.
enum class Guard {
  passed,
  wrongHost,   // Host is not exactly the server's address
  wrongPrefix, // the path does not begin with "/", the token and "/"
  wrongOrigin, // two Origin headers, or a POST whose Origin is not exactly "http://" and the server's address
};

struct Guarded {
  Guard verdict = Guard::passed;
  // The path after the prefix, once the prefix test has passed.
  std::string_view rest;
};

// Guards a request to the server at `address` ("127.0.0.1:port") whose routes lie under the token.
// Each server answers the verdicts in its own way, and closes the connection after a refusal.
Guarded guard(const Exchange& ex, std::string_view address, std::string_view token);

} // namespace movinara
