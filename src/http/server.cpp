#include "http/server.h"

#include "http/headers.h"
#include "platform/network.h"

#include <array>
#include <atomic>
#include <charconv>
#include <list>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

namespace movinara {

namespace {

using asio::ip::tcp;

auto redirect(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

bool isParseError(const beast::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A reply of the HTTP layer itself, for requests that never reach a handler; the connection closes.
asio::awaitable<void> writePlain(beast::tcp_stream& stream, http::status status, std::string_view text) {
  http::response<http::string_body> res{status, 11};
  headers(res);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = text;
  res.prepare_payload();
  beast::error_code ec;
  co_await http::async_write(stream, res, redirect(ec));
}

// Half-closes the connection and reads what the client still sends for a while, so that a client
// that is still sending a body it will never get to finish reads our reply instead of a reset.
asio::awaitable<void> closeGracefully(beast::tcp_stream& stream, std::chrono::milliseconds drainTime) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    stream.expires_after(drainTime);
    std::array<char, 16384> scratch;
    while (!ec) co_await stream.async_read_some(asio::buffer(scratch), redirect(ec));
  }
  stream.socket().close(ec);
}

// Whether the request's body has one unambiguous length: no Transfer-Encoding beside a
// Content-Length, and none but a single "chunked" (any other coding would be read by a length
// that its sender did not mean).
bool plainFraming(const http::request_header<>& request) {
  const auto codings = request.count(http::field::transfer_encoding);
  if (codings == 0) return true;
  return codings == 1 && request.count(http::field::content_length) == 0 &&
         request.at(http::field::transfer_encoding) == "chunked";
}

} // namespace

asio::awaitable<void> serveConnection(ServerSettings settings, Handler handler,
                                      std::shared_ptr<std::atomic<bool>> closed, tcp::socket socket,
                                      std::function<void()> trusted, std::function<void()> cut) {
  // Cancelled (pushed out for a newcomer), what it awaits ends with operation_aborted.
  co_await asio::this_coro::throw_if_cancelled(false);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  beast::error_code ec;
  bool drain = false;
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      // Between requests: wait for the next one without the header deadline.
      if (settings.idleTimeout) stream.expires_after(*settings.idleTimeout);
      else stream.expires_never();
      std::size_t n = co_await stream.async_read_some(buffer.prepare(4096), redirect(ec));
      if (ec) break;
      buffer.commit(n);
    }
    stream.expires_after(settings.headerTimeout);
    http::request_parser<http::empty_body> head;
    head.header_limit(settings.headerLimit);
    head.body_limit(boost::none); // each reader of a body sets its own limit
    co_await http::async_read_header(stream, buffer, head, redirect(ec));
    stream.expires_never();
    // A closed server takes no new request, also not on a connection kept alive from before, so
    // that its clients learn of the end.
    if (closed->load()) break;
    if (ec == http::error::header_limit) {
      co_await writePlain(stream, http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
      drain = true;
      break;
    }
    if (ec) {
      if (isParseError(ec)) {
        co_await writePlain(stream, http::status::bad_request, "400 Bad Request");
        drain = true;
      }
      break;
    }
    auto target = boost::urls::parse_origin_form(head.get().target());
    if (!target || head.get().count(http::field::host) > 1 || !plainFraming(head.get())) {
      co_await writePlain(stream, http::status::bad_request, "400 Bad Request");
      drain = true;
      break;
    }
    Exchange exchange(stream, buffer, head, std::string(target->path()), trusted, cut);
    try {
      co_await handler(exchange);
    } catch (const std::exception&) {
      // A handler that fails unexpectedly loses its connection, never the server.
    }
    if (!exchange.replied()) {
      co_await writePlain(stream, http::status::internal_server_error, "500 Internal Server Error");
      drain = true;
      break;
    }
    if (!exchange.keepAlive()) {
      drain = !exchange.dropsAfterReply();
      break;
    }
  }
  if (drain) co_await closeGracefully(stream, settings.drainTime);
  else stream.socket().close(ec);
}

Exchange::Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::empty_body>& head,
                   std::string path, std::function<void()> trusted, std::function<void()> cut)
    : stream_(stream), buffer_(buffer), head_(head), path_(std::move(path)), wantsKeepAlive_(head.get().keep_alive()),
      trusted_(std::move(trusted)), cut_(std::move(cut)) {}

void Exchange::trust() {
  if (auto told = std::exchange(trusted_, nullptr)) told();
}

const http::request_header<>& Exchange::request() const {
  if (body_) return body_->get().base();
  return head_.get().base();
}

std::string_view Exchange::header(http::field name) const {
  auto it = request().find(name);
  return it == request().end() ? std::string_view() : std::string_view(it->value());
}

std::string_view Exchange::header(std::string_view name) const {
  auto it = request().find(name);
  return it == request().end() ? std::string_view() : std::string_view(it->value());
}

std::optional<std::uint64_t> Exchange::contentLength() const {
  bool chunked = body_ ? body_->chunked() : head_.chunked();
  if (chunked) return std::nullopt;
  auto length = body_ ? body_->content_length() : head_.content_length();
  return length ? *length : 0;
}

bool Exchange::bodyDone() const {
  if (unread_) return *unread_ == 0;
  return body_ ? body_->is_done() : head_.is_done();
}

asio::awaitable<std::size_t> Exchange::readBody(std::span<char> into, beast::error_code& ec) {
  ec = {};
  if (failed_) {
    ec = asio::error::connection_aborted;
    co_return 0;
  }
  if (bodyDone() || into.empty()) co_return 0;
  if (!body_ && !unread_) {
    // A client that asked whether to send its body is told to go ahead only once we read it.
    if (!continued_ && request().version() == 11 && beast::iequals(header(http::field::expect), "100-continue")) {
      continued_ = true;
      http::response<http::empty_body> go{http::status::continue_, 11};
      co_await http::async_write(stream_, go, redirect(ec));
      if (ec) {
        failed_ = true;
        co_return 0;
      }
    }
    // A body of declared length is taken straight from the connection in large pieces; the
    // parser would read it 512 bytes at a time. Chunked bodies go through the parser.
    if (!head_.chunked() && head_.content_length()) unread_ = *head_.content_length();
    else body_.emplace(std::move(head_));
  }
  if (unread_) {
    auto piece = asio::buffer(into.data(), static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), *unread_)));
    std::size_t n = 0;
    if (buffer_.size() > 0) {
      // What arrived together with the header comes first.
      n = asio::buffer_copy(piece, buffer_.data());
      buffer_.consume(n);
    } else {
      n = co_await stream_.async_read_some(piece, redirect(ec));
      if (ec) failed_ = true;
    }
    *unread_ -= n;
    co_return n;
  }
  auto& body = body_->get().body();
  body.data = into.data();
  body.size = into.size();
  co_await http::async_read(stream_, buffer_, *body_, redirect(ec));
  if (ec == http::error::need_buffer) ec = {};
  if (ec) failed_ = true;
  co_return into.size() - body.size;
}

bool Exchange::keepAlive() const { return !close_ && !failed_ && wantsKeepAlive_ && bodyDone(); }

asio::awaitable<void> Exchange::send(http::status status, std::string_view body) {
  replied_ = true;
  http::response<http::span_body<const char>> res{status, request().version()};
  for (const auto& field : reply_) res.insert(field.name(), field.name_string(), field.value());
  res.body() = std::span<const char>(body.data(), body.size());
  res.prepare_payload();
  res.keep_alive(keepAlive());
  beast::error_code ec;
  if (method() == http::verb::head) {
    http::response_serializer<http::span_body<const char>> serializer{res};
    co_await http::async_write_header(stream_, serializer, redirect(ec));
  } else {
    co_await http::async_write(stream_, res, redirect(ec));
  }
  if (ec) failed_ = true;
}

asio::awaitable<bool> Exchange::sendHead(http::status status, std::uint64_t length) {
  replied_ = true;
  http::response<http::empty_body> res{status, request().version()};
  for (const auto& field : reply_) res.insert(field.name(), field.name_string(), field.value());
  res.content_length(length);
  res.keep_alive(keepAlive());
  http::response_serializer<http::empty_body> serializer{res};
  beast::error_code ec;
  co_await http::async_write_header(stream_, serializer, redirect(ec));
  if (ec) failed_ = true;
  co_return !ec;
}

asio::awaitable<bool> Exchange::sendBody(std::span<const char> piece) {
  beast::error_code ec;
  if (!failed_) co_await asio::async_write(stream_, asio::buffer(piece.data(), piece.size()), redirect(ec));
  if (ec) failed_ = true;
  co_return !failed_;
}

asio::awaitable<std::uint64_t> Exchange::sendFileBody(File& file, std::uint64_t offset, std::uint64_t count,
                                                      Error& error,
                                                      const std::function<void(std::uint64_t)>& progress) {
  auto& socket = stream_.socket();
  beast::error_code ec;
  socket.native_non_blocking(true, ec);
  std::uint64_t sent = 0;
  Error step;
  while (!ec && !failed_ && sent < count) {
    step = {};
    auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, 1 << 20));
    std::size_t n = sendFileTo(static_cast<std::intptr_t>(socket.native_handle()), file, offset + sent, piece, step);
    sent += n;
    if (n > 0 && progress) progress(sent);
    if (step.kind() == Error::Kind::unsupported) break;
    if (step.kind() == Error::Kind::wouldBlock) co_await socket.async_wait(tcp::socket::wait_write, redirect(ec));
    else if (step) failed_ = true;
    else if (n == 0) break; // the file is shorter than it was
  }
  if (ec) failed_ = true;
  if (step.kind() == Error::Kind::unsupported) {
    // Midway it cannot happen in practice, and the rest could not be sent from the right place.
    if (sent > 0) failed_ = true;
    else error = step;
  }
  socket.native_non_blocking(false, ec);
  co_return sent;
}

std::optional<std::uint64_t> Exchange::unacknowledged() {
  return unacknowledgedBytes(static_cast<std::intptr_t>(stream_.socket().native_handle()));
}

asio::awaitable<bool> Exchange::awaitDelivery(std::chrono::milliseconds limit) {
  close_ = true;
  if (failed_) co_return false;
  auto& socket = stream_.socket();
  beast::error_code ec;
  // The connection ends after this reply: a client that would send its next request on it learns
  // so, and one that watches its idle connections closes it.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.non_blocking(true, ec);
  asio::steady_timer timer(stream_.get_executor());
  auto pause = std::chrono::milliseconds(2);
  auto moved = std::chrono::steady_clock::now();
  std::optional<std::uint64_t> lastLeft;
  std::optional<std::chrono::steady_clock::time_point> closedAt;
  std::array<char, 4096> scratch;
  for (;;) {
    const auto left = unacknowledged();
    if (left && *left == 0) co_return true;
    if (left && (!lastLeft || *left < *lastLeft)) {
      lastLeft = left;
      moved = std::chrono::steady_clock::now();
    }
    const std::size_t n = socket.receive(asio::buffer(scratch), 0, ec);
    // Reset or broken: whatever the system still tells.
    if (ec && ec != asio::error::eof && ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return unacknowledged() == std::uint64_t{0};
    }
    if (!left) {
      // The system does not tell what was acknowledged. A client sends its next request only once
      // it has read the whole reply. One that closed in order may have read to the end, or given
      // the download up; then what it is still sent is reset within a round trip.
      if (n > 0) co_return true;
      if (ec == asio::error::eof && !closedAt) closedAt = std::chrono::steady_clock::now();
      if (closedAt && std::chrono::steady_clock::now() - *closedAt >= std::chrono::milliseconds(500)) co_return true;
    }
    if (std::chrono::steady_clock::now() - moved >= limit) {
      // A connection that is still sound after so long has carried its reply; one that lost its
      // link would have broken by now. Where the system tells, it has said otherwise.
      co_return !left;
    }
    timer.expires_after(pause);
    co_await timer.async_wait(redirect(ec));
    if (ec) co_return false;
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

IoThreads::IoThreads(unsigned count, unsigned blocking) : work_(asio::make_work_guard(context_)), blocking_(blocking) {
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { context_.run(); });
}

IoThreads::~IoThreads() {
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) thread.join();
  // Blocking work still under way finishes first: it ends by handing its result to the io_context,
  // which must still exist then (stopped, it only keeps what it is given).
  blocking_.stop();
  blocking_.join();
}

// One open connection, counted in the census while it lives, and the means to end it early.
struct Connection : std::enable_shared_from_this<Connection> {
  std::shared_ptr<ConnectionCensus> census;
  asio::ip::address peer;
  // The connection's own strand, where its operations run and its cancellation is emitted.
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  bool trusted = false;
  // Its place among the untrusted, oldest first, while it is one of them.
  std::optional<std::list<Connection*>::iterator> place;

  Connection(std::shared_ptr<ConnectionCensus> c, asio::ip::address p, asio::strand<asio::io_context::executor_type> s)
      : census(std::move(c)), peer(std::move(p)), strand(std::move(s)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();
};

struct ConnectionCensus {
  std::mutex mu;
  std::map<asio::ip::address, std::size_t> byPeer;
  std::list<Connection*> untrusted;
  std::size_t trusted = 0;
};

namespace {

// Ends the connection: what it awaits ends at once, on its own strand.
void end(const std::shared_ptr<Connection>& connection) {
  asio::post(connection->strand, [weak = std::weak_ptr<Connection>(connection)] {
    if (auto held = weak.lock()) held->signal.emit(asio::cancellation_type::terminal);
  });
}

} // namespace

Connection::~Connection() {
  std::lock_guard lock(census->mu);
  if (place) census->untrusted.erase(*place);
  if (trusted) --census->trusted;
  auto it = census->byPeer.find(peer);
  if (--it->second == 0) census->byPeer.erase(it);
}

Server::Server(asio::io_context& context, ServerSettings settings, Handler handler)
    : context_(context), strand_(asio::make_strand(context)), acceptor_(strand_), settings_(settings),
      handler_(std::move(handler)), endedFuture_(ended_.get_future().share()),
      census_(std::make_shared<ConnectionCensus>()) {}

std::shared_ptr<Server> Server::listen(asio::io_context& context, std::string_view address, ServerSettings settings,
                                       Handler handler, Error& error) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    error = Error("missing port in address");
    return nullptr;
  }
  std::string_view host = address.substr(0, colon);
  std::string_view portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  auto [end, parsed] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (parsed != std::errc() || end != portText.data() + portText.size() || portText.empty()) {
    error = Error("invalid port in address");
    return nullptr;
  }
  beast::error_code ec;
  asio::ip::address_v4 ip; // the unspecified address: every IPv4 address of the machine
  if (!host.empty()) ip = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) {
    error = Error("no IPv4 address to listen on: " + std::string(host));
    return nullptr;
  }
  auto server = std::make_shared<Server>(context, settings, std::move(handler));
  tcp::endpoint endpoint(ip, port);
  server->acceptor_.open(endpoint.protocol(), ec);
  if (!ec) server->acceptor_.bind(endpoint, ec);
  if (!ec) server->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = server->acceptor_.local_endpoint(ec);
  if (ec) {
    error = Error(ec.message());
    return nullptr;
  }
  server->address_ = local.address().to_string() + ":" + std::to_string(local.port());
  return server;
}

void Server::start() { asio::co_spawn(strand_, acceptLoop(), asio::detached); }

void Server::close() {
  closed_->store(true);
  asio::post(strand_, [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor_.close(ec);
  });
}

void Server::wait() { endedFuture_.wait(); }

asio::awaitable<void> Server::acceptLoop() {
  auto self = shared_from_this();
  asio::steady_timer pause(strand_);
  for (;;) {
    beast::error_code ec;
    auto strand = asio::make_strand(context_);
    tcp::socket socket = co_await acceptor_.async_accept(strand, redirect(ec));
    if (ec) {
      if (!acceptor_.is_open() || ec == asio::error::operation_aborted) break;
      if (ec == asio::error::connection_aborted) continue;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        // Out of file descriptors or memory for now: try again shortly rather than give up.
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(redirect(ec));
        continue;
      }
      break;
    }
    auto peer = socket.remote_endpoint(ec);
    if (ec) continue; // gone already
    std::shared_ptr<Connection> connection, pushedOut;
    {
      std::lock_guard lock(census_->mu);
      auto& fromPeer = census_->byPeer[peer.address()];
      if (!settings_.peerConnections || fromPeer < *settings_.peerConnections) {
        ++fromPeer;
        connection = std::make_shared<Connection>(census_, peer.address(), strand);
        if (settings_.untrustedConnections && !census_->untrusted.empty() &&
            census_->untrusted.size() >= *settings_.untrustedConnections) {
          Connection* oldest = census_->untrusted.front();
          census_->untrusted.pop_front();
          oldest->place.reset();
          pushedOut = oldest->weak_from_this().lock();
        }
        connection->place = census_->untrusted.insert(census_->untrusted.end(), connection.get());
      } else if (fromPeer == 0) {
        census_->byPeer.erase(peer.address());
      }
    }
    if (!connection) {
      // Refused at once: the descriptor goes back before the next accept.
      socket.close(ec);
      continue;
    }
    if (pushedOut) end(pushedOut);
    socket.set_option(tcp::no_delay(true), ec);
    auto trusted = [weak = std::weak_ptr<Connection>(connection), limit = settings_.trustedConnections] {
      auto held = weak.lock();
      if (!held) return;
      std::lock_guard lock(held->census->mu);
      if (!held->place || held->census->trusted >= limit) return;
      held->census->untrusted.erase(*held->place);
      held->place.reset();
      held->trusted = true;
      ++held->census->trusted;
    };
    auto cut = [weak = std::weak_ptr<Connection>(connection)] {
      if (auto held = weak.lock()) end(held);
    };
    auto serve = [](ServerSettings settings, Handler handler, std::shared_ptr<std::atomic<bool>> closed,
                    tcp::socket accepted, std::function<void()> trust,
                    std::function<void()> cancel) -> asio::awaitable<void> {
      co_await serveConnection(std::move(settings), std::move(handler), std::move(closed), std::move(accepted),
                               std::move(trust), std::move(cancel));
    };
    asio::co_spawn(strand, serve(settings_, handler_, closed_, std::move(socket), std::move(trusted), std::move(cut)),
                   asio::bind_cancellation_slot(connection->signal.slot(), [connection](std::exception_ptr) {}));
  }
  ended_.set_value();
}

} // namespace movinara
