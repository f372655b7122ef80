#include "loopback.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

namespace movinara::fuzz {

namespace {

auto redirect(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

} // namespace

std::string serveBytes(asio::io_context& context, const Handler& handler, std::string_view bytes) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
  // A stream socket of another family behaves the same for reading, writing and shutting down.
  asio::ip::tcp::socket server(context), client(context);
  server.assign(asio::ip::tcp::v4(), ends[0]);
  client.assign(asio::ip::tcp::v4(), ends[1]);

  ServerSettings settings;
  settings.drainTime = std::chrono::milliseconds(200);
  int running = 3;
  auto done = [&running](std::exception_ptr error) {
    if (error) std::abort();
    --running;
  };
  asio::co_spawn(
      context, serveConnection(settings, handler, std::make_shared<std::atomic<bool>>(false), std::move(server)), done);
  auto write = [&]() -> asio::awaitable<void> {
    beast::error_code ec;
    co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()), redirect(ec));
    client.shutdown(asio::socket_base::shutdown_send, ec);
  };
  std::string reply;
  auto read = [&]() -> asio::awaitable<void> {
    beast::error_code ec;
    char chunk[16384];
    while (!ec) {
      std::size_t n = co_await client.async_read_some(asio::buffer(chunk), redirect(ec));
      reply.append(chunk, n);
    }
  };
  asio::co_spawn(context, write(), done);
  asio::co_spawn(context, read(), done);
  // A share that a request opened may leave an acceptor waiting: run only until this exchange ends.
  context.restart();
  while (running > 0)
    if (context.run_one() == 0) std::abort();
  return reply;
}

State::State(asio::io_context& c) : context(c) {
  // The pool for blocking work lives as long as the process: a state's tasks end before it goes.
  static asio::thread_pool* pool = new asio::thread_pool(2);
  a.executors = {context.get_executor(), pool->get_executor()};
}

State::~State() {
  auto share = a.share();
  share->stop("Kapandı");
  context.restart();
  while (share->tasks().running() > 0) context.run_one_for(std::chrono::milliseconds(10));
  // What the stop left to run (its timers, the closing of a listener).
  context.restart();
  context.poll();
}

void emptyFolder(const std::string& path) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) std::filesystem::remove_all(entry.path(), ec);
}

} // namespace movinara::fuzz
