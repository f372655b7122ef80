#pragma once

// What the fuzz targets that serve whole requests share: a connection over a local socket pair.

#include "http/server.h"
#include "share/state.h"

#include <string>
#include <string_view>

namespace movinara::fuzz {

// Sends the bytes as one client's whole output to a connection served by the handler, over a
// connected pair of local sockets, and gives everything the server wrote back. Runs the context
// until both ends are done.
std::string serveBytes(asio::io_context& context, const Handler& handler, std::string_view bytes);

// A state of its own for each input, whose work runs on the context and on a small pool.
struct State {
  explicit State(asio::io_context& context);
  // Stops the share and runs the context until the share's tasks have ended.
  ~State();
  asio::io_context& context;
  app a;
};

// Removes everything inside the folder, keeping the folder.
void emptyFolder(const std::string& path);

} // namespace movinara::fuzz
