#include "share.h"

#include "hotspot.h"
#include "json.h"
#include "network.h"
#include "replies.h"
#include "transfer.h"

#include <array>
#include <memory>
#include <thread>

#include <boost/asio/this_coro.hpp>

namespace movinara {

namespace {

bool isClosed(app& a) {
  std::lock_guard lock(a.mu);
  return a.closed;
}

} // namespace

ServerSettings transferSettings() {
  ServerSettings settings;
  settings.headerTimeout = std::chrono::seconds(10);
  settings.idleTimeout = std::chrono::seconds(30);
  settings.headerLimit = 16384;
  return settings;
}

bool isPrivateAddress(const asio::ip::address& address) {
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return (address.to_v6().to_bytes()[0] & 0xFE) == 0xFC;
}

bool isLocalPrivateAddress(const std::string& ip) {
  for (const std::string& entry : interfaceAddresses()) {
    auto slash = entry.find('/');
    if (slash == std::string::npos) continue;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(entry.substr(0, slash), ec);
    if (ec) continue;
    if (address.to_string() == ip && isPrivateAddress(address)) return true;
  }
  return false;
}

asio::awaitable<void> hostRoute(app& a, Exchange& ex) {
  HostRequest request;
  if (!co_await decode(ex, request)) co_return;
  if (request.mode != "send" && request.mode != "receive") {
    co_await respond(ex, http::status::bad_request, errorObject("Geçersiz yön"));
    co_return;
  }
  std::string_view refusal;
  http::status status = http::status::ok;
  switch (a.claim(request.mode, "Geçici ağ hazırlanıyor…")) {
  case Claim::claimed:
    break;
  case Claim::busy:
    refusal = "Bir paylaşım zaten açık";
    status = http::status::conflict;
    break;
  case Claim::noFiles:
    refusal = "Önce dosya seçin";
    status = http::status::bad_request;
    break;
  }
  if (!refusal.empty()) {
    co_await respond(ex, status, errorObject(refusal));
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  std::thread([&a, &context, ip = std::move(request.ip)] { host(a, context, ip); }).detach();
  co_await respond(ex, http::status::accepted, okObject());
}

void host(app& a, asio::io_context& context, std::string ip) {
  if (!ip.empty()) {
    if (!isLocalPrivateAddress(ip)) {
      a.setError(Error("Bilgisayara ait yerel bir ağ seçilmedi"));
      return;
    }
  } else {
    Error error;
    ip = startHotspot(a, error);
    if (error) {
      a.setError(error);
      return;
    }
    // Stopped while the network was starting: let the companion end it at once.
    if (isClosed(a)) {
      a.releaseCompanion();
      return;
    }
  }

  struct Share {
    std::string token;
    std::string address;
  };
  auto share = std::make_shared<Share>();
  const std::string listenAddress = ip.find(':') != std::string::npos ? "[" + ip + "]:0" : ip + ":0";
  Error error;
  auto server = Server::listen(
      context, listenAddress, transferSettings(),
      [&a, share](Exchange& ex) { return transfer(a, ex, share->token, share->address); }, error);
  if (!server) {
    a.stop("Yerel aktarım sunucusu açılamadı");
    return;
  }
  share->address = server->address();
  share->token = secret();

  bool published = false;
  {
    std::lock_guard lock(a.mu);
    if (!a.closed) {
      a.listener = server;
      a.link = "http://" + share->address + "/" + share->token + "/";
      a.status = "Hazır · telefonla QR kodunu okutun";
      a.last = a.now();
      published = true;
    }
  }
  if (!published) {
    server->close();
    a.releaseCompanion();
    return;
  }
  server->start();
}

asio::awaitable<void> transfer(app& a, Exchange& ex, const std::string& token, const std::string& address) {
  headers(ex.reply());
  const std::string& path = ex.path();
  if (ex.header(http::field::host) != address || path.size() < token.size() + 2 || path[0] != '/' ||
      path.compare(1, token.size(), token) != 0 || path[token.size() + 1] != '/') {
    co_await respond(ex, http::status::forbidden, errorObject("Oturum bulunamadı"));
    co_return;
  }
  if (ex.method() == http::verb::post && ex.header(http::field::origin) != "http://" + address) {
    co_await respond(ex, http::status::forbidden, errorObject("Geçersiz kaynak"));
    co_return;
  }
  std::string_view rest = std::string_view(path).substr(token.size() + 2);
  if (ex.method() == http::verb::get) {
    if (rest.empty()) co_await serveAsset(ex, "transfer.html");
    else if (rest == "logo.png") co_await serveAsset(ex, "logo.png");
    else if (rest == "state") co_await state(a, ex);
    else if (rest.starts_with("file/")) co_await download(a, ex, std::string(rest.substr(5)));
    else co_await notFound(ex);
  } else if (ex.method() == http::verb::post) {
    if (rest == "finish") co_await finish(a, ex);
    else if (rest == "upload") co_await upload(a, ex);
    else if (rest == "received") co_await received(a, ex);
    else co_await notFound(ex);
  } else {
    co_await notFound(ex);
  }
}

} // namespace movinara
