#include "share/hosting.h"

#include "http/replies.h"
#include "http/server.h"
#include "platform/network.h"
#include "share/hotspot.h"
#include "share/transfer.h"

#include <boost/asio/io_context.hpp>

namespace movinara {

namespace {

// The transfer server as the share holds it: closing it ends the accepting.
struct Listener final : Closable {
  explicit Listener(std::shared_ptr<Server> s) : server(std::move(s)) {}
  void close() override { server->close(); }
  void wait() override { server->wait(); }
  std::shared_ptr<Server> server;
};

} // namespace

asio::awaitable<void> host(app& a, std::shared_ptr<Share> share, std::string ip) {
  if (!ip.empty()) {
    if (!isLocalPrivateAddress(ip)) {
      share->setError(Error("Bilgisayara ait yerel bir ağ seçilmedi"));
      co_return;
    }
  } else {
    Error error;
    // Named, not temporary: GCC 12 may destroy the temporaries of a co_await expression twice.
    auto starting = startHotspot(share, error);
    ip = co_await std::move(starting);
    if (error) {
      share->setError(error);
      co_return;
    }
    // Stopped while the network was starting: the companion has ended it already.
    if (ip.empty()) co_return;
  }

  struct Address {
    std::string token;
    std::string address;
  };
  auto address = std::make_shared<Address>();
  const std::string listenAddress = ip.find(':') != std::string::npos ? "[" + ip + "]:0" : ip + ":0";
  auto& context = static_cast<asio::io_context&>(asio::query(a.executors.io, asio::execution::context));
  // The server holds its handler, and the share its server: the handler holds the share weakly.
  std::weak_ptr<Share> weak = share;
  Error error;
  auto server = Server::listen(
      context, listenAddress, transferSettings(),
      [&a, weak, address](Exchange& ex) -> asio::awaitable<void> {
        auto held = weak.lock();
        if (!held) {
          // The share is gone: answered like any request that names no share.
          headers(ex.reply());
          ex.closeAfterReply();
          co_await respond(ex, http::status::forbidden, errorObject("Oturum bulunamadı"));
          co_return;
        }
        co_await transfer(a, *held, ex, address->token, address->address);
      },
      error);
  if (!server) {
    share->stop("Yerel aktarım sunucusu açılamadı");
    co_return;
  }
  address->address = server->address();
  address->token = secret();

  if (!share->publish(std::make_shared<Listener>(server), "http://" + address->address + "/" + address->token + "/",
                      "Hazır · telefonla QR kodunu okutun")) {
    server->close();
    // A stopped share's companion is told to end at the stop.
    co_return;
  }
  server->start();
}

} // namespace movinara
