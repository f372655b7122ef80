#include "share.h"

#include "hotspot.h"
#include "network.h"
#include "transfer.h"

#include <memory>

namespace movinara {

namespace {

bool isClosed(app& a) {
  std::lock_guard lock(a.mu);
  return a.closed;
}

} // namespace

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

} // namespace movinara
