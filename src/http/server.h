#pragma once

// The HTTP/1.1 server that both the control server and the transfer server run on.
// One coroutine per connection on its own strand, keep-alive, a deadline for the request header,
// a size limit for it, and a clean close when a reply leaves the request body unread.

#include "http/body.h"
#include "platform/error.h"
#include "platform/files.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

namespace movinara {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct ServerSettings {
  // The whole request header must arrive within this time.
  std::chrono::milliseconds headerTimeout{10000};
  // How long a kept-alive connection may wait for its next request; none: without limit.
  std::optional<std::chrono::milliseconds> idleTimeout;
  // Largest request header, request line included.
  std::uint32_t headerLimit = 16384;
  // After a reply that left the request body unread: how long the rest is read and dropped
  // before the connection closes, so that the client sees the reply rather than a reset.
  std::chrono::milliseconds drainTime{3000};
  // Most connections open at once from one peer address; a connection beyond it is closed as
  // soon as it is accepted. None: without limit.
  std::optional<std::size_t> peerConnections;
  // Most connections open at once that no handler has trusted yet (Exchange::trust): one more
  // closes the oldest of them to make room, so that a newcomer with the right credentials is never
  // shut out by connections that never show any. None: without limit.
  std::optional<std::size_t> untrustedConnections;
  // Most trusted connections at once: a reserve that untrusted ones never use. Beyond it a
  // connection stays untrusted.
  std::size_t trustedConnections = 0;
};

// One request and its reply, as a handler sees them. Its body is a source of bytes.
class Exchange final : public ByteSource {
public:
  Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::empty_body>& head,
           std::string path, std::function<void()> trusted = {}, std::function<void()> cut = {});
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const http::request_header<>& request() const;
  http::verb method() const { return request().method(); }
  // A request header's first value; empty when absent.
  std::string_view header(http::field name) const;
  std::string_view header(std::string_view name) const;
  // The request path, percent-decoded, without the query.
  const std::string& path() const { return path_; }

  // Headers of the reply; set them before sending.
  http::fields& reply() { return reply_; }

  // The declared body length; none for a chunked body. 0 when the request has no body.
  std::optional<std::uint64_t> contentLength() const;
  // Reads the next bytes of the request body into `into` and gives how many arrived; 0 at the end
  // of the body. A failure (the peer went away, a malformed body) sets ec.
  asio::awaitable<std::size_t> readBody(std::span<char> into, beast::error_code& ec);
  asio::awaitable<std::size_t> readSome(std::span<char> into, beast::error_code& ec) override {
    return readBody(into, ec);
  }
  bool bodyDone() const;

  // Sends the reply with the whole body at once. Failures to write are dropped.
  asio::awaitable<void> send(http::status status, std::string_view body);
  // Sends the status line and headers of a reply whose body of `length` bytes follows in pieces
  // through sendBody. False when the write failed.
  asio::awaitable<bool> sendHead(http::status status, std::uint64_t length);
  asio::awaitable<bool> sendBody(std::span<const char> piece);
  // Sends `count` bytes of the file from `offset` on as body, through the kernel, and gives the
  // bytes sent; `progress`, if given, learns the bytes sent so far after each piece. Sends nothing
  // and fails with Error::Kind::unsupported where the system cannot do this; other failures show as
  // fewer bytes sent.
  asio::awaitable<std::uint64_t> sendFileBody(File& file, std::uint64_t offset, std::uint64_t count, Error& error,
                                              const std::function<void(std::uint64_t)>& progress = {});
  // Of the bytes written to the connection, how many the client has not yet acknowledged; none
  // where the system does not tell.
  std::optional<std::uint64_t> unacknowledged();
  // After the last byte of a body: waits until the client holds all of it, and tells whether it
  // does. Where the system tells what the client acknowledged, that tells. Elsewhere the client's
  // next request on the connection tells, or its closing the connection in order with no reset
  // after, or else a connection still sound when `limit` has passed. No: the connection broke, was
  // cancelled, or (where the system tells) the client acknowledged nothing more for `limit`. The
  // connection takes no further request.
  asio::awaitable<bool> awaitDelivery(std::chrono::milliseconds limit);
  // After the reply, close the connection even if the client wants to keep it.
  void closeAfterReply() { close_ = true; }
  // After the reply, close the connection at once, without reading what the client still sends:
  // for refusals, which must not hold a connection while its client takes its time.
  void dropAfterReply() { close_ = drop_ = true; }
  bool dropsAfterReply() const { return drop_; }
  // The request showed what the server asks for (its token): the connection counts among the
  // trusted ones from now on, which the untrusted never push out.
  void trust();
  // What ends this connection at once, from any thread and at any time later: what it awaits ends
  // with operation_aborted. Does nothing once the connection has ended, or where the server cannot
  // end it.
  std::function<void()> cutter() const {
    return cut_ ? cut_ : [] {};
  }

  bool replied() const { return replied_; }
  bool keepAlive() const;

private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::empty_body>& head_;
  std::optional<http::request_parser<http::buffer_body>> body_;
  // Bytes of a body of declared length still to come, once its reading has begun.
  std::optional<std::uint64_t> unread_;
  std::string path_;
  http::fields reply_;
  bool wantsKeepAlive_;
  bool continued_ = false;
  bool replied_ = false;
  bool close_ = false;
  bool drop_ = false;
  bool failed_ = false;
  // What trust() tells, once.
  std::function<void()> trusted_;
  std::function<void()> cut_;
};

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

// Serves the requests of one accepted connection until it ends, or until it is cancelled. Once
// `closed` is set, the connection takes no further request. `trusted`, if given, runs when a
// handler trusts the connection; `cut`, if given, is what cancels it (Exchange::cutter).
asio::awaitable<void> serveConnection(ServerSettings settings, Handler handler,
                                      std::shared_ptr<std::atomic<bool>> closed, asio::ip::tcp::socket socket,
                                      std::function<void()> trusted = {}, std::function<void()> cut = {});

// Threads that run an io_context until they are stopped, and beside them a small pool of threads
// for blocking calls (processes, flushing files to disk), which ends before the io_context does.
class IoThreads {
public:
  explicit IoThreads(unsigned count, unsigned blocking = 6);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
  asio::io_context& context() { return context_; }
  asio::thread_pool& blocking() { return blocking_; }

private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_;
};

// The open connections of a server, by peer address and by trust.
struct ConnectionCensus;

// A listening HTTP server.
class Server final : public std::enable_shared_from_this<Server> {
public:
  // Listens for TCP over IPv4 on "address:port" ("" for every address, "[...]" for a bracketed
  // literal, which IPv4 cannot serve); port 0 lets the system choose.
  static std::shared_ptr<Server> listen(asio::io_context& context, std::string_view address, ServerSettings settings,
                                        Handler handler, Error& error);

  // The listening address as text: dotted IPv4 address, a colon, the port.
  const std::string& address() const { return address_; }

  // Starts accepting connections.
  void start();
  // Stops accepting; requests under way go on, but connections take no further request. Safe
  // from any thread, any number of times.
  void close();
  // Blocks until accepting has ended (after close() or a failure of the listener).
  void wait();

  Server(asio::io_context& context, ServerSettings settings, Handler handler);

private:
  asio::awaitable<void> acceptLoop();

  asio::io_context& context_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::acceptor acceptor_;
  ServerSettings settings_;
  Handler handler_;
  std::string address_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> ended_;
  std::shared_future<void> endedFuture_;
  // The open connections by peer address, for the limits of the settings.
  std::shared_ptr<ConnectionCensus> census_;
};

} // namespace movinara
