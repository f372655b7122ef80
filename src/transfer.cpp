#include "transfer.h"

#include "files.h"
#include "guard.h"
#include "json.h"
#include "replies.h"
#include "storage.h"
#include "timer.h"

#include <charconv>
#include <vector>

namespace movinara {

namespace {

std::string stateReply(app& a) {
  std::lock_guard lock(a.mu);
  const bool sending = a.mode == "send";
  boost::json::array files;
  if (sending) {
    files.reserve(a.files.size());
    for (const auto& file : a.files) files.push_back(toJson(*file));
  }
  boost::json::object results;
  for (const auto& [id, result] : a.results) results.emplace(id, result);
  return jsonText(table({
      {"complete", a.complete()},
      {"files", std::move(files)},
      {"finished", a.finished},
      {"message", "Dosyalar doğrudan bilgisayara aktarılır"},
      {"results", std::move(results)},
      {"sending", sending},
  }));
}

} // namespace

ServerSettings transferSettings() {
  ServerSettings settings;
  settings.headerTimeout = std::chrono::seconds(10);
  settings.idleTimeout = std::chrono::seconds(30);
  // A phone's browser opens up to six connections to a server; two pages open on one phone, and
  // a few phones, fit. Anyone on the share's network could otherwise hold every descriptor.
  settings.peerConnections = 12;
  settings.totalConnections = 48;
  settings.headerLimit = 16384;
  return settings;
}

asio::awaitable<void> transfer(app& a, Exchange& ex, const std::string& token, const std::string& address) {
  headers(ex.reply());
  const Guarded checked = guard(ex, address, token);
  if (checked.verdict != Guard::passed) ex.closeAfterReply();
  std::string_view refusal;
  switch (checked.verdict) {
  case Guard::passed:
    break;
  case Guard::wrongHost:
  case Guard::wrongPrefix:
    refusal = "Oturum bulunamadı";
    break;
  case Guard::wrongOrigin:
    refusal = "Geçersiz kaynak";
    break;
  }
  if (!refusal.empty()) {
    co_await respond(ex, http::status::forbidden, errorObject(refusal));
    co_return;
  }
  const std::string_view rest = checked.rest;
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

std::optional<std::int64_t> batchCount(std::string_view text) {
  // from_chars reads a minus sign itself, but no plus sign.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

asio::awaitable<void> state(app& a, Exchange& ex) { co_await respondText(ex, http::status::ok, stateReply(a)); }

asio::awaitable<void> finish(app& a, Exchange& ex) {
  bool accepted = false;
  bool first = false;
  {
    std::lock_guard lock(a.mu);
    if (a.active == 0 && a.complete()) {
      accepted = true;
      first = !a.finished;
      a.finished = true;
    }
  }
  if (!accepted) {
    co_await respond(ex, http::status::conflict, errorObject("Aktarım sürüyor"));
    co_return;
  }
  co_await respond(ex, http::status::ok, okObject());
  if (first) {
    runAfter(a.executor, a.finishDelay, [&a] { a.stop("Tamamlandı · geçici bağlantı kapandı"); });
  }
}

asio::awaitable<void> upload(app& a, Exchange& ex) {
  auto count = batchCount(ex.header("X-Batch-Count"));
  const std::string batch(ex.header("X-Batch-Id"));
  bool admitted = false;
  {
    std::lock_guard lock(a.mu);
    admitted = a.mode == "receive" && !a.finished && !a.closed && a.active <= 1 && count && *count >= 1 &&
               *count <= largestBatch && batch.size() >= 8 && batch.size() <= 80 && a.admitted < *count &&
               (a.batch.empty() || (a.batch == batch && a.expected == *count));
    if (admitted) {
      a.batch = batch;
      a.expected = *count;
      ++a.admitted;
      a.beginTransfer();
    }
  }
  if (!admitted) {
    co_await respond(ex, http::status::conflict, errorObject("Aktarım başlatılamadı"));
    co_return;
  }

  Error error;
  auto file = co_await save(a, ex, false, error);
  std::int64_t bytes = 0;
  std::string id;
  {
    std::lock_guard lock(a.mu);
    a.endTransfer();
    if (file) {
      bytes = file->Bytes;
      id = file->ID;
      a.files.push_back(file);
      a.results[id] = "accepted";
    } else {
      --a.admitted;
    }
  }
  if (!file) {
    co_await respond(ex, http::status::bad_request, errorObject(error.message()));
    co_return;
  }
  auto reply = table({{"bytes", bytes}, {"id", id}});
  co_await respond(ex, http::status::ok, reply);
}

asio::awaitable<void> download(app& a, Exchange& ex, std::string id) {
  std::shared_ptr<item> file;
  {
    std::lock_guard lock(a.mu);
    if (a.mode == "send" && !a.finished) {
      for (const auto& candidate : a.files) {
        if (candidate->ID == id) {
          file = candidate;
          a.beginTransfer();
          break;
        }
      }
    }
  }
  if (!file) {
    co_await notFound(ex);
    co_return;
  }

  Error error;
  File source = openForReading(file->Path, error);
  if (!source.isOpen()) {
    {
      std::lock_guard lock(a.mu);
      a.endTransfer();
    }
    co_await respond(ex, http::status::internal_server_error, errorObject("Dosya açılamadı"));
    co_return;
  }

  ex.reply().set(http::field::content_type, "application/octet-stream");
  const auto total = static_cast<std::uint64_t>(file->Bytes);
  std::uint64_t sent = 0;
  bool ok = co_await ex.sendHead(http::status::ok, total);
  Error sendError;
  if (ok) sent = co_await ex.sendFileBody(source, total, sendError);
  const bool unsupported = sendError.kind() == Error::Kind::unsupported;
  // Where the kernel cannot send a file, it goes through a buffer.
  std::vector<char> buffer(unsupported ? 256 * 1024 : 0);
  while (ok && unsupported && sent < total) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - sent));
    std::size_t n = source.read(std::span<char>(buffer.data(), want), error);
    if (error || n == 0) break;
    ok = co_await ex.sendBody(std::span<const char>(buffer.data(), n));
    if (ok) sent += n;
  }
  const bool complete = ok && !error && sent == total;
  // A body that ends short cannot be followed by another reply on the same connection.
  if (!complete) ex.closeAfterReply();
  source.close();
  {
    std::lock_guard lock(a.mu);
    file->Sent = complete;
    file->Loaded = static_cast<std::int64_t>(sent);
    a.endTransfer();
  }
}

asio::awaitable<void> received(app& a, Exchange& ex) {
  const std::string id(ex.header("X-File-Id"));
  bool confirmed = false;
  {
    std::lock_guard lock(a.mu);
    for (const auto& file : a.files) {
      if (file->ID == id && file->Sent) {
        file->Downloaded = true;
        confirmed = true;
        break;
      }
    }
  }
  if (confirmed) co_await respond(ex, http::status::ok, okObject());
  else co_await respond(ex, http::status::conflict, errorObject("Alındı onayı bekleniyor"));
}

} // namespace movinara
