#include "control.h"

#include "join.h"
#include "replies.h"
#include "share.h"
#include "storage.h"

#include <thread>

namespace movinara {

namespace {

// The status object, built under the lock so that it shows one moment of the state.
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

asio::awaitable<void> stopProgram(app& a, Exchange& ex) {
  a.stop("Paylaşım kapatıldı");
  co_await respond(ex, http::status::ok, okObject());
  // The process ends a second after the reply went out, whatever is still running.
  std::thread([quit = a.exitProcess] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (quit) quit();
  }).detach();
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

  std::string_view host = a.origin;
  if (host.starts_with("http://")) host.remove_prefix(7);
  if (ex.header(http::field::host) != host) {
    co_await respond(ex, http::status::forbidden, errorObject("Geçersiz adres"));
    co_return;
  }

  const std::string& path = ex.path();
  if (path.size() < a.token.size() + 2 || path[0] != '/' || path.compare(1, a.token.size(), a.token) != 0 ||
      path[a.token.size() + 1] != '/') {
    co_await notFound(ex);
    co_return;
  }
  std::string_view rest = std::string_view(path).substr(a.token.size() + 2);

  if (ex.method() == http::verb::post && ex.header(http::field::origin) != a.origin) {
    co_await respond(ex, http::status::forbidden, errorObject("Geçersiz kaynak"));
    co_return;
  }

  if (ex.method() == http::verb::get) {
    if (rest.empty()) co_await serveAsset(ex, "index.html");
    else if (rest == "status") {
      co_await respondText(ex, http::status::ok, statusReply(a));
    } else if (rest == "jsQR.js" || rest == "logo.png" || rest == "qrcode.js") co_await serveAsset(ex, rest);
    else co_await notFound(ex);
  } else if (ex.method() == http::verb::post) {
    if (rest == "stop") co_await stopProgram(a, ex);
    else if (rest == "prepare") co_await prepare(a, ex);
    else if (rest == "host") co_await hostRoute(a, ex);
    else if (rest == "join") co_await joinRoute(a, ex);
    else co_await notFound(ex);
  } else {
    co_await methodNotAllowed(ex);
  }
}

} // namespace movinara
