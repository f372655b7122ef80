#include "transfer.h"

#include "files.h"
#include "guard.h"
#include "json.h"
#include "replies.h"
#include "storage.h"
#include "text.h"
#include "timer.h"

#include <charconv>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>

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

// What RFC 5987 leaves unencoded in an extended value (attr-char).
constexpr boost::urls::grammar::lut_chars attrChars("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                                    "!#$&+-.^_`|~");

} // namespace

std::string contentDisposition(std::string_view name) {
  std::string ascii;
  for (std::string_view rest = name; !rest.empty();) {
    std::size_t n = std::max<std::size_t>(nextCharacter(rest).second, 1);
    const char c = rest[0];
    // Quotes and backslashes would end or escape the quoted text; some readers split at ";" or
    // decode "%".
    const bool plain = n == 1 && c >= 0x20 && c < 0x7f && std::string_view("\"\\;%").find(c) == std::string_view::npos;
    ascii += plain ? c : '_';
    rest.remove_prefix(n);
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + boost::urls::encode(name, attrChars);
}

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
    else if (rest == "logo.png" || rest == "common.js" || rest == "transfer.js" || rest == "style.css")
      co_await serveAsset(ex, rest);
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
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(a.mu);
    if (a.active == 0 && a.complete()) {
      accepted = true;
      first = !a.finished;
      a.finished = true;
      epoch = a.epoch;
    }
  }
  if (!accepted) {
    co_await respond(ex, http::status::conflict, errorObject("Aktarım sürüyor"));
    co_return;
  }
  co_await respond(ex, http::status::ok, okObject());
  if (first) {
    runAfter(a.executor, a.finishDelay, [&a, epoch] { a.stop(epoch, "Tamamlandı · geçici bağlantı kapandı"); });
  }
}

asio::awaitable<void> upload(app& a, Exchange& ex) {
  auto count = batchCount(ex.header("X-Batch-Count"));
  const std::string batch(ex.header("X-Batch-Id"));
  bool admitted = false;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(a.mu);
    epoch = a.epoch;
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
  if (file) {
    bytes = file->Bytes;
    id = file->ID;
  }
  {
    std::lock_guard lock(a.mu);
    // After a reset the upload belongs to no share any more; its file stays where it was stored.
    if (a.epoch == epoch) {
      a.endTransfer();
      if (file) {
        a.files.push_back(file);
        a.results[id] = "accepted";
      } else {
        --a.admitted;
      }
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
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(a.mu);
    epoch = a.epoch;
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
      if (a.epoch == epoch) a.endTransfer();
    }
    co_await respond(ex, http::status::internal_server_error, errorObject("Dosya açılamadı"));
    co_return;
  }

  std::int64_t turn = 0;
  {
    // The record follows this download from its first byte on.
    std::lock_guard lock(a.mu);
    turn = ++file->Requests;
    file->Loaded = 0;
  }
  // Shows how far the download has come, now and then rather than after every piece. A browser
  // may ask for a file twice at once (once before it asks the user where to save it): while a
  // later request of the same file streams, an earlier one only ever moves the count forward.
  std::uint64_t shown = 0;
  Clock::time_point shownAt = a.now();
  auto progress = [&](std::uint64_t sent) {
    const auto now = a.now();
    if (sent - shown < progressBytes && now - shownAt < progressTime) return;
    shown = sent;
    shownAt = now;
    std::lock_guard lock(a.mu);
    const auto loaded = static_cast<std::int64_t>(sent);
    file->Loaded = turn == file->Requests ? loaded : std::max(file->Loaded, loaded);
  };

  ex.reply().set(http::field::content_type, "application/octet-stream");
  ex.reply().set(http::field::content_disposition, contentDisposition(file->Name));
  const auto total = static_cast<std::uint64_t>(file->Bytes);
  std::uint64_t sent = 0;
  bool ok = co_await ex.sendHead(http::status::ok, total);
  Error sendError;
  if (ok) sent = co_await ex.sendFileBody(source, total, sendError, progress);
  const bool unsupported = sendError.kind() == Error::Kind::unsupported;
  // Where the kernel cannot send a file, it goes through a buffer.
  std::vector<char> buffer(unsupported ? 256 * 1024 : 0);
  while (ok && unsupported && sent < total) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - sent));
    std::size_t n = source.read(std::span<char>(buffer.data(), want), error);
    if (error || n == 0) break;
    ok = co_await ex.sendBody(std::span<const char>(buffer.data(), n));
    if (ok) {
      sent += n;
      progress(sent);
    }
  }
  const bool complete = ok && !error && sent == total;
  // A body that ends short cannot be followed by another reply on the same connection.
  if (!complete) ex.closeAfterReply();
  source.close();
  {
    std::lock_guard lock(a.mu);
    // A complete download always counts; one cut short only while no later request of the file
    // has begun, so that a request that the browser dropped cannot undo the one that it kept.
    if (complete || turn == file->Requests) {
      file->Sent = complete;
      file->Loaded = static_cast<std::int64_t>(sent);
    }
    if (a.epoch == epoch) a.endTransfer();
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
