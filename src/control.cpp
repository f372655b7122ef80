#include "control.h"

#include "guard.h"
#include "join.h"
#include "offload.h"
#include "replies.h"
#include "share.h"
#include "storage.h"
#include "system.h"
#include "timer.h"

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

namespace movinara {

namespace {

// GET "status": the status object, built under the lock so that it shows one moment of the state.
std::string statusReply(app& a) {
  std::lock_guard lock(a.mu);
  boost::json::array files;
  files.reserve(a.files.size());
  for (const auto& file : a.files) files.push_back(toJson(*file));
  return jsonText(table({
      {"status", a.status},
      {"files", std::move(files)},
      {"url", a.link},
      {"ssid", a.ssid},
      {"password", a.password},
      {"closed", a.closed},
      {"finished", a.finished},
      {"mode", a.mode},
      {"phase", a.phase()},
      {"windows", opensTemporaryNetwork},
      {"folder", a.dir},
  }));
}

// POST "stop": stops the share and ends the process.
asio::awaitable<void> stopRoute(app& a, Exchange& ex) {
  a.stop("Paylaşım kapatıldı");
  co_await respond(ex, http::status::ok, okObject());
  // The process ends a second after the reply went out, whatever is still running.
  runAfter(a.executor, std::chrono::seconds(1), [quit = a.exitProcess] {
    if (quit) quit();
  });
}

// POST "reset": once a share has ended, returns the state to its start for another share.
asio::awaitable<void> resetRoute(app& a, Exchange& ex) {
  // Waiting for the ended share's companion and clean-up may take a while: not on a server thread.
  auto ended = co_await offload([&a] {
    std::optional<std::vector<std::shared_ptr<item>>> files(std::in_place);
    if (!a.reset(*files)) files.reset();
    return files;
  });
  if (!ended) {
    co_await respond(ex, http::status::conflict, errorObject("Bir paylaşım zaten açık"));
    co_return;
  }
  removeStagingCopies(a, *ended);
  co_await respond(ex, http::status::ok, okObject());
}

// POST "prepare": stores one file to be sent.
asio::awaitable<void> prepareRoute(app& a, Exchange& ex) {
  bool allowed = false;
  {
    std::lock_guard lock(a.mu);
    allowed = a.mode.empty() && !a.resetting && a.files.size() < mostPreparedFiles;
  }
  if (!allowed) {
    co_await respond(ex, http::status::conflict, errorObject("Dosyalar şu anda değiştirilemez"));
    co_return;
  }
  Error error;
  auto file = co_await save(a, ex, true, error);
  if (!file) {
    co_await respond(ex, http::status::bad_request, errorObject(error.message()));
    co_return;
  }
  {
    std::lock_guard lock(a.mu);
    a.files.push_back(std::move(file));
  }
  co_await respond(ex, http::status::ok, okObject());
}

// POST "host": checks the request, claims the share mode and starts the hosting task.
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
  std::thread([&a, &context, ip = std::move(request.ip)] {
    host(a, context, ip);
    a.taskEnded();
  }).detach();
  co_await respond(ex, http::status::accepted, okObject());
}

// POST "join": validates the pairing record, claims the mode and starts the joining task.
asio::awaitable<void> joinRoute(app& a, Exchange& ex) {
  Pair record;
  if (!co_await decode(ex, record)) co_return;
  if (Error invalid = validPair(record)) {
    auto reply = errorObject(invalid.message());
    co_await respond(ex, http::status::bad_request, reply);
    co_return;
  }

  if (a.claim("join", "Telefonun ağına bağlanılıyor…") != Claim::claimed) {
    auto reply = errorObject("Bir paylaşım zaten açık");
    co_await respond(ex, http::status::conflict, reply);
    co_return;
  }

  std::thread([&a, record] {
    join(a, record);
    a.taskEnded();
  }).detach();
  auto reply = okObject();
  co_await respond(ex, http::status::accepted, reply);
}

// GET "firewall": whether a phone on the temporary network gets through the firewall to this
// program: "none" (nothing to do on this system), "unknown", "allowed" or "blocked".
asio::awaitable<void> firewallRoute(app& a, Exchange& ex) {
  Firewall decision = co_await offload([&a] { return a.readFirewall(); });
  auto reply = table({{"firewall", std::string(firewallName(decision))}});
  co_await respond(ex, http::status::ok, reply);
}

// POST "firewall": starts the firewall's elevated helper, one at a time, and answers once it has
// ended. The request body is not read.
asio::awaitable<void> allowFirewallRoute(app& a, Exchange& ex) {
  bool busy = false;
  {
    std::lock_guard lock(a.mu);
    busy = a.allowingFirewall;
    a.allowingFirewall = true;
  }
  if (busy) {
    co_await respond(ex, http::status::conflict, errorObject("Güvenlik duvarı izni zaten isteniyor"));
    co_return;
  }
  Elevation outcome = co_await offload([&a] { return a.allowFirewall(); });
  {
    std::lock_guard lock(a.mu);
    a.allowingFirewall = false;
  }
  switch (outcome) {
  case Elevation::done:
  case Elevation::nothingToDo:
    co_await respond(ex, http::status::ok, okObject());
    break;
  case Elevation::cancelled:
    co_await respond(ex, http::status::conflict,
                     errorObject("İzin verilmedi; güvenlik duvarında hiçbir şey değişmedi."));
    break;
  case Elevation::failed:
    co_await respond(ex, http::status::internal_server_error,
                     errorObject("Güvenlik duvarına izin eklenemedi; hiçbir şey değişmedi."));
    break;
  }
}

} // namespace

ServerSettings controlSettings() {
  ServerSettings settings;
  settings.headerTimeout = std::chrono::seconds(10);
  settings.idleTimeout = std::nullopt;
  settings.headerLimit = 16384;
  return settings;
}

asio::awaitable<void> control(app& a, Exchange& ex) {
  headers(ex.reply());

  std::string_view address = a.origin;
  if (address.starts_with("http://")) address.remove_prefix(7);
  const Guarded checked = guard(ex, address, a.token);
  if (checked.verdict != Guard::passed) ex.closeAfterReply();
  switch (checked.verdict) {
  case Guard::passed:
    break;
  case Guard::wrongHost:
    co_await respond(ex, http::status::forbidden, errorObject("Geçersiz adres"));
    co_return;
  case Guard::wrongPrefix:
    co_await notFound(ex);
    co_return;
  case Guard::wrongOrigin:
    co_await respond(ex, http::status::forbidden, errorObject("Geçersiz kaynak"));
    co_return;
  }

  const std::string_view rest = checked.rest;
  if (ex.method() == http::verb::get) {
    if (rest.empty()) co_await serveAsset(ex, "index.html");
    else if (rest == "status") co_await respondText(ex, http::status::ok, statusReply(a));
    else if (rest == "firewall") co_await firewallRoute(a, ex);
    else if (rest == "jsQR.js" || rest == "logo.png" || rest == "qrcode.js" || rest == "common.js" ||
             rest == "index.js" || rest == "style.css")
      co_await serveAsset(ex, rest);
    else co_await notFound(ex);
  } else if (ex.method() == http::verb::post) {
    if (rest == "stop") co_await stopRoute(a, ex);
    else if (rest == "prepare") co_await prepareRoute(a, ex);
    else if (rest == "host") co_await hostRoute(a, ex);
    else if (rest == "join") co_await joinRoute(a, ex);
    else if (rest == "reset") co_await resetRoute(a, ex);
    else if (rest == "firewall") co_await allowFirewallRoute(a, ex);
    else co_await notFound(ex);
  } else {
    co_await methodNotAllowed(ex);
  }
}

} // namespace movinara
