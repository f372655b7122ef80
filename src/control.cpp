#include "control.h"

#include "guard.h"
#include "join.h"
#include "replies.h"
#include "share.h"
#include "storage.h"
#include "timer.h"

#include <thread>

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
      {"windows", true},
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

// POST "prepare": stores one file to be sent.
asio::awaitable<void> prepareRoute(app& a, Exchange& ex) {
  bool allowed = false;
  {
    std::lock_guard lock(a.mu);
    allowed = a.mode.empty() && a.files.size() < mostPreparedFiles;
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
  std::thread([&a, &context, ip = std::move(request.ip)] { host(a, context, ip); }).detach();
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

  std::thread([&a, record] { join(a, record); }).detach();
  auto reply = okObject();
  co_await respond(ex, http::status::accepted, reply);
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
    else if (rest == "jsQR.js" || rest == "logo.png" || rest == "qrcode.js") co_await serveAsset(ex, rest);
    else co_await notFound(ex);
  } else if (ex.method() == http::verb::post) {
    if (rest == "stop") co_await stopRoute(a, ex);
    else if (rest == "prepare") co_await prepareRoute(a, ex);
    else if (rest == "host") co_await hostRoute(a, ex);
    else if (rest == "join") co_await joinRoute(a, ex);
    else co_await notFound(ex);
  } else {
    co_await methodNotAllowed(ex);
  }
}

} // namespace movinara
