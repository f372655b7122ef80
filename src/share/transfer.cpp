#include "share/transfer.h"

#include "http/guard.h"
#include "http/ranges.h"
#include "http/replies.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/system.h"
#include "platform/text.h"
#include "share/crc32.h"
#include "share/storage.h"
#include "share/zip.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <functional>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>

namespace movinara {

namespace {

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
  // a few phones, fit. Anyone on the share's network could otherwise hold every descriptor. The
  // connections that have shown the share token have a reserve of their own: neighbours that
  // never show it only push each other out, however many addresses they use.
  settings.peerConnections = 12;
  settings.untrustedConnections = 48;
  settings.trustedConnections = 48;
  settings.headerLimit = 16384;
  return settings;
}

asio::awaitable<void> transfer(app& a, Share& share, Exchange& ex, const std::string& token,
                               const std::string& address) {
  headers(ex.reply());
  const Guarded checked = guard(ex, address, token);
  // A refusal holds no connection: it closes at once, read or not.
  if (checked.verdict != Guard::passed) ex.dropAfterReply();
  else ex.trust();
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
    else if (rest == "logo.png" || rest == "common.js" || rest == "transfer.js" || rest == "style.css" ||
             rest == "nosleep.js")
      co_await serveAsset(ex, rest);
    else if (rest == "state") co_await state(share, ex);
    else if (rest == "files.zip") co_await downloadArchive(a, share, ex);
    else if (rest.starts_with("upload/")) co_await uploadOffset(share, ex, rest.substr(7));
    else if (rest.starts_with("file/")) co_await download(a, share, ex, std::string(rest.substr(5)));
    else co_await notFound(ex);
  } else if (ex.method() == http::verb::head) {
    if (rest.starts_with("file/")) co_await download(a, share, ex, std::string(rest.substr(5)));
    else if (rest.starts_with("upload/")) co_await uploadOffset(share, ex, rest.substr(7));
    else if (rest == "files.zip") co_await downloadArchive(a, share, ex);
    else co_await notFound(ex);
  } else if (ex.method() == http::verb::post) {
    if (rest == "finish") co_await finish(a, share, ex);
    else if (rest == "upload") co_await upload(a, share, ex);
    else if (rest == "received") co_await received(share, ex);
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

asio::awaitable<void> state(Share& share, Exchange& ex) {
  co_await respondText(ex, http::status::ok, share.stateReply());
}

namespace {

// Stops the share once the delay has passed, unless it is cancelled first (stopped otherwise).
asio::awaitable<void> stopAfter(std::shared_ptr<Share> share, Clock::duration delay) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, delay);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) share->stop("Tamamlandı · geçici bağlantı kapandı");
}

} // namespace

asio::awaitable<void> finish(app& a, Share& share, Exchange& ex) {
  const Share::Finish outcome = share.finish();
  if (outcome == Share::Finish::refused) {
    co_await respond(ex, http::status::conflict, errorObject("Aktarım sürüyor"));
    co_return;
  }
  co_await respond(ex, http::status::ok, okObject());
  if (outcome == Share::Finish::first) share.tasks().spawn(stopAfter(share.shared_from_this(), a.finishDelay));
}

namespace {

constexpr std::string_view notResumed = "Yükleme kaldığı yerden sürdürülemedi";

// A decimal number without sign; none when absent or malformed.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text[0] == '-' || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Waits a moment before asking again: a piece being written ends within milliseconds, a file being
// stored may take seconds.
asio::awaitable<void> pause(int waited) {
  const auto delay = std::chrono::milliseconds(std::min(2 << std::min(waited, 5), 50));
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> respondHeld(Exchange& ex, http::status status, const boost::json::object& value,
                                  std::uint64_t held) {
  ex.reply().set("Upload-Offset", std::to_string(held));
  co_await respond(ex, status, value);
}

// The reply to an upload whose file has been stored, and to one that the share holds a part of.
boost::json::object storedReply(const item& file) { return table({{"bytes", file.Bytes}, {"id", file.ID}}); }
boost::json::object offsetReply(std::uint64_t held) { return table({{"offset", static_cast<std::int64_t>(held)}}); }

// Removes a kept file that is no use any more.
void dropKept(app& a, const std::shared_ptr<File>& kept) {
  if (!kept) return;
  const std::string path = kept->path();
  kept->close();
  removeFile(path);
  a.remove(path);
}

// An upload that names its file with Upload-Key and sends a part of it: appended to the bytes that
// the share keeps for the key, and stored once they are the whole file.
asio::awaitable<void> uploadPart(app& a, Share& share, Exchange& ex) {
  const std::string key(ex.header("Upload-Key"));
  const auto offset = decimal(ex.header("Upload-Offset"));
  const auto length = decimal(ex.header("Upload-Length"));
  const auto declared = ex.contentLength();
  if (!isUploadKey(key) || !offset || !length || !declared || *offset > *length || *declared > *length - *offset) {
    co_await respond(ex, http::status::bad_request, errorObject("Geçersiz istek"));
    co_return;
  }
  if (*length < 1 || *length > static_cast<std::uint64_t>(largestFile)) {
    co_await respond(ex, http::status::bad_request, errorObject(sizeRefusal));
    co_return;
  }
  const Resume resume{key, *offset, *declared, *length, std::string(ex.header("X-File-Name"))};
  Share::Append begun;
  for (int waited = 0;; ++waited) {
    begun = share.beginAppend(batchCount(ex.header("X-Batch-Count")), ex.header("X-Batch-Id"), resume, ex.cutter());
    if (begun.outcome != Share::Append::Outcome::wait) break;
    co_await pause(waited);
  }
  using Outcome = Share::Append::Outcome;
  switch (begun.outcome) {
  case Outcome::refused:
    co_await respond(ex, http::status::conflict, errorObject("Aktarım başlatılamadı"));
    co_return;
  case Outcome::conflict:
    co_await respondHeld(ex, http::status::conflict, errorObject(notResumed), begun.held);
    co_return;
  case Outcome::stored: {
    // Named, not temporary: GCC 12 cannot keep a braced list of a co_await expression.
    const auto reply = storedReply(*begun.stored);
    co_await respondHeld(ex, http::status::ok, reply, begun.held);
    co_return;
  }
  case Outcome::wait:
  case Outcome::append:
    break;
  }
  const auto& appender = begun.appender;
  std::shared_ptr<File> kept = begun.file;
  Error error;
  if (!kept) {
    // The key's first bytes: a hidden file of the share holds them until the file is whole.
    error = createFolders(a.dir);
    File made;
    if (!error) made = createTemporaryFile(a.dir, error);
    if (made.isOpen()) {
      a.add(made.path());
      kept = std::make_shared<File>(std::move(made));
      if (!share.keep(key, appender, kept)) {
        // The share has ended meanwhile.
        dropKept(a, kept);
        kept = nullptr;
        error = Error(std::string(notResumed));
      }
    }
    if (!kept) {
      share.appendEnded(key, appender, nullptr, true);
      co_await respondHeld(ex, http::status::bad_request, errorObject(error.message()), 0);
      co_return;
    }
  }

  std::vector<char> buffer(256 * 1024);
  std::uint64_t received = 0, held = *offset, writtenBack = *offset;
  std::uint32_t crc = begun.crc;
  bool cut = false, takenOver = false;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await ex.readSome(buffer, ec);
    if (ec) cut = true;
    if (ec || n == 0) break;
    const auto piece = share.claimPiece(key, appender);
    if (!piece) {
      takenOver = true;
      break;
    }
    const std::span<const char> bytes(buffer.data(), n);
    error = kept->seek(piece->at);
    if (!error) error = kept->write(bytes);
    if (!error) crc = crc32(piece->crc, bytes);
    held = share.pieceWritten(key, appender, error ? 0 : n, error ? piece->crc : crc);
    if (error) break;
    received += n;
    // Let the disk take the data while more arrives, rather than all of it at the flush.
    if (held - writtenBack >= (8 << 20)) {
      startWriteback(*kept, writtenBack, held - writtenBack);
      writtenBack = held;
    }
  }
  if (takenOver || cut || error || received != *declared) {
    // What arrived stays for the next request of the key.
    takenOver = share.appendEnded(key, appender, nullptr).takenOver;
    // A share that has ended keeps nothing.
    if (share.closed()) dropKept(a, kept);
    ex.closeAfterReply();
    if (takenOver) co_await respondHeld(ex, http::status::conflict, errorObject(notResumed), held);
    else co_await respondHeld(ex, http::status::bad_request, errorObject("Dosya tam alınamadı"), held);
    co_return;
  }
  if (held < *length) {
    share.appendEnded(key, appender, nullptr);
    const auto reply = offsetReply(held);
    co_await respondHeld(ex, http::status::ok, reply, held);
    co_return;
  }
  Error storeError;
  auto stored = co_await storeKept(*kept, held, crc, resume.name, a.dir, a, share.tasks(), storeError);
  std::shared_ptr<item> file;
  if (stored) file = newItem(*stored);
  // Stored, the kept bytes have done their work; unstored, they are no use either (and a share
  // that stopped meanwhile may have left them to this request).
  share.appendEnded(key, appender, file, !file);
  dropKept(a, kept);
  if (!file) {
    co_await respondHeld(ex, http::status::bad_request, errorObject(storeError.message()), 0);
    co_return;
  }
  const auto reply = storedReply(*file);
  co_await respondHeld(ex, http::status::ok, reply, held);
}

} // namespace

bool isUploadKey(std::string_view key) {
  if (key.size() < 16 || key.size() > 64) return false;
  for (char c : key)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

asio::awaitable<void> uploadOffset(Share& share, Exchange& ex, std::string_view key) {
  std::optional<std::uint64_t> held;
  for (int waited = 0; !(held = share.heldFor(isUploadKey(key) ? key : std::string_view())); ++waited)
    co_await pause(waited);
  const auto reply = offsetReply(*held);
  co_await respondHeld(ex, http::status::ok, reply, *held);
}

asio::awaitable<void> upload(app& a, Share& share, Exchange& ex) {
  if (!ex.header("Upload-Key").empty() || !ex.header("Upload-Offset").empty() || !ex.header("Upload-Length").empty()) {
    co_await uploadPart(a, share, ex);
    co_return;
  }
  if (!share.admitUpload(batchCount(ex.header("X-Batch-Count")), ex.header("X-Batch-Id"))) {
    co_await respond(ex, http::status::conflict, errorObject("Aktarım başlatılamadı"));
    co_return;
  }
  Error error;
  auto stored = co_await save(ex, ex.contentLength(), ex.header("X-File-Name"), a.dir, a, share.tasks(), error);
  std::shared_ptr<item> file;
  if (stored) file = newItem(*stored);
  // The upload counts for the share that admitted it, even one that has ended since.
  share.uploadEnded(file);
  if (!file) {
    co_await respond(ex, http::status::bad_request, errorObject(error.message()));
    co_return;
  }
  auto reply = storedReply(*file);
  co_await respond(ex, http::status::ok, reply);
}

namespace {

// Tells the share how far a body has come through a part of a file that begins at byte `first`:
// now and then rather than after every piece, and at the end.
class Progress {
public:
  Progress(app& a, Share& share, item& file, std::uint64_t first)
      : a_(a), share_(share), file_(file), first_(first), shownAt_(a.now()) {}
  void operator()(std::uint64_t sent) {
    const auto now = a_.now();
    if (sent - shown_ < progressBytes && now - shownAt_ < progressTime) return;
    shown_ = sent;
    shownAt_ = now;
    share_.downloadProgress(file_, first_, first_ + sent);
  }
  void end(std::uint64_t sent) { share_.downloadProgress(file_, first_, first_ + sent); }

private:
  app& a_;
  Share& share_;
  item& file_;
  std::uint64_t first_;
  std::uint64_t shown_ = 0;
  Clock::time_point shownAt_;
};

// Sends `count` bytes of the file from `offset` on as body, and gives how many went out.
asio::awaitable<std::uint64_t> sendFilePart(Exchange& ex, File& source, std::uint64_t offset, std::uint64_t count,
                                            const std::function<void(std::uint64_t)>& progress) {
  Error sendError;
  std::uint64_t sent = co_await ex.sendFileBody(source, offset, count, sendError, progress);
  if (sendError.kind() != Error::Kind::unsupported) co_return sent;
  // Where the kernel cannot send a file, it goes through a buffer.
  std::vector<char> buffer(256 * 1024);
  Error error = source.seek(offset);
  while (!error && sent < count) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), count - sent));
    const std::size_t n = source.read(std::span<char>(buffer.data(), want), error);
    if (error || n == 0) break;
    if (!co_await ex.sendBody(std::span<const char>(buffer.data(), n))) break;
    sent += n;
    progress(sent);
  }
  co_return sent;
}

// How long a download whose body has gone out waits to learn that its client holds all of it, while
// it hears nothing new: a phone whose link is gone, or which stopped reading.
constexpr std::chrono::seconds deliveryLimit{60};

// How many of the `sent` bytes of a body that its client is known to hold: all, once awaitDelivery
// told so; else what it acknowledged, where the system tells; else none.
std::uint64_t arrivedOf(Exchange& ex, std::uint64_t sent, bool delivered) {
  if (delivered) return sent;
  const auto left = ex.unacknowledged();
  return left ? sent - std::min(sent, *left) : 0;
}

} // namespace

asio::awaitable<void> download(app& a, Share& share, Exchange& ex, std::string id) {
  std::shared_ptr<item> file = share.beginDownload(id);
  if (!file) {
    co_await notFound(ex);
    co_return;
  }

  Error error;
  File source = openForReading(file->Path, error);
  if (!source.isOpen()) {
    share.downloadEnded();
    co_await respond(ex, http::status::internal_server_error, errorObject("Dosya açılamadı"));
    co_return;
  }

  ex.reply().set(http::field::content_type, "application/octet-stream");
  ex.reply().set(http::field::content_disposition, contentDisposition(file->Name));
  const auto total = static_cast<std::uint64_t>(file->Bytes);
  const auto part = co_await sendRangedHead(ex, total, entityTag(*file), httpDate(file->Modified));
  if (part) {
    // The record follows this download from its first byte on.
    share.followDownload(*file);
    Progress progress(a, share, *file, part->first);
    const std::uint64_t sent =
        co_await sendFilePart(ex, source, part->first, part->length, [&progress](std::uint64_t n) { progress(n); });
    progress.end(sent);
    // A body that ends short cannot be followed by another reply on the same connection.
    if (sent != part->length) ex.closeAfterReply();
    // The file is sent once its last byte is known to be on the phone, not once a socket took it.
    const bool toEnd = part->first + part->length == total;
    const bool delivered = toEnd && sent == part->length && co_await ex.awaitDelivery(deliveryLimit);
    if (toEnd && arrivedOf(ex, sent, delivered) == part->length) share.endArrived(*file);
  }
  source.close();
  share.downloadEnded();
}

std::string archiveName(std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const LocalTime day = localTime(seconds);
  std::array<char, 32> name{};
  std::snprintf(name.data(), name.size(), "Movinara-%04d-%02d-%02d.zip", day.year, day.month, day.day);
  return name.data();
}

asio::awaitable<void> downloadArchive(app& a, Share& share, Exchange& ex) {
  const auto files = share.beginArchive();
  if (files.empty()) {
    co_await notFound(ex);
    co_return;
  }
  std::vector<ZipEntry> entries;
  std::vector<File> sources;
  std::int64_t newest = 0;
  for (const auto& file : files) {
    entries.push_back({file->Name, static_cast<std::uint64_t>(file->Bytes), file->Crc, file->Modified});
    newest = std::max(newest, file->Modified);
    Error error;
    sources.push_back(openForReading(file->Path, error));
    if (!sources.back().isOpen()) {
      share.downloadEnded();
      co_await respond(ex, http::status::internal_server_error, errorObject("Dosya açılamadı"));
      co_return;
    }
  }
  const auto pieces = zipPieces(entries);
  const std::uint64_t total = pieces.back().offset + pieces.back().length;
  // The made bytes carry every name, size, time and CRC-32: the same ones make the same archive.
  std::uint32_t made = 0;
  for (const auto& piece : pieces) made = crc32(made, piece.bytes);
  std::array<char, 16> hex{};
  std::snprintf(hex.data(), hex.size(), "%08x", static_cast<unsigned>(made));
  const std::string tag = "\"zip-" + std::to_string(total) + "-" + hex.data() + "\"";

  ex.reply().set(http::field::content_type, "application/zip");
  ex.reply().set(http::field::content_disposition, contentDisposition(archiveName(a.wallClock())));
  const auto part = co_await sendRangedHead(ex, total, tag, httpDate(newest));
  if (part) {
    const std::uint64_t from = part->first, to = part->first + part->length;
    // Tells the share, in archive order, of each entry whose last byte the phone is known to hold,
    // up to a place in the archive.
    std::size_t told = 0;
    const auto arrived = [&](std::uint64_t place) {
      for (; told < pieces.size() && pieces[told].offset + pieces[told].length <= place; ++told)
        if (pieces[told].entry) share.endArrived(*files[*pieces[told].entry]);
    };
    // What the client acknowledged tells what arrived as it goes out. Where the system does not
    // tell, a request that resumes the archive says that its client holds what comes before.
    const bool acknowledges = ex.unacknowledged().has_value();
    if (acknowledges) {
      while (told < pieces.size() && pieces[told].offset + pieces[told].length <= from) ++told;
    } else {
      arrived(from);
    }
    std::uint64_t at = from;
    bool whole = true;
    for (const auto& piece : pieces) {
      // An empty entry's data lies where its neighbours meet.
      const bool inside = piece.length == 0 ? piece.offset >= from && piece.offset <= to
                                            : piece.offset < to && piece.offset + piece.length > from;
      if (!inside) continue;
      const std::uint64_t begin = std::max(from, piece.offset) - piece.offset;
      const std::uint64_t end = std::min(to, piece.offset + piece.length) - piece.offset;
      if (!piece.entry) {
        whole = co_await ex.sendBody(std::span<const char>(piece.bytes).subspan(begin, end - begin));
        if (whole) at += end - begin;
      } else {
        // Each entry's data that goes out counts as a download of its file.
        item& file = *files[*piece.entry];
        share.followDownload(file);
        Progress progress(a, share, file, begin);
        const std::uint64_t start = at;
        const std::uint64_t sent =
            co_await sendFilePart(ex, sources[*piece.entry], begin, end - begin, [&](std::uint64_t n) {
              progress(n);
              if (acknowledges) arrived(from + arrivedOf(ex, start + n - from, false));
            });
        progress.end(sent);
        at += sent;
        whole = sent == end - begin;
      }
      if (!whole) break;
    }
    if (!whole) ex.closeAfterReply();
    const bool delivered = whole && co_await ex.awaitDelivery(deliveryLimit);
    arrived(from + arrivedOf(ex, at - from, delivered));
  }
  for (auto& source : sources) source.close();
  share.downloadEnded();
}

asio::awaitable<void> received(Share& share, Exchange& ex) {
  if (share.confirm(ex.header("X-File-Id"))) co_await respond(ex, http::status::ok, okObject());
  else co_await respond(ex, http::status::conflict, errorObject("Alındı onayı bekleniyor"));
}

} // namespace movinara
