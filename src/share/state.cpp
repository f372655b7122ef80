#include "share/state.h"

#include "platform/json.h"
#include "platform/system.h"
#include "share/timer.h"

#include <algorithm>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace movinara {

std::string_view modeName(Mode mode) {
  switch (mode) {
  case Mode::none:
    return "";
  case Mode::send:
    return "send";
  case Mode::receive:
    return "receive";
  case Mode::join:
    return "join";
  }
  return "";
}

std::string_view phaseName(Phase phase) {
  switch (phase) {
  case Phase::idle:
    return "idle";
  case Phase::opening:
    return "opening";
  case Phase::open:
    return "open";
  case Phase::closing:
    return "closing";
  case Phase::closed:
    return "closed";
  case Phase::failed:
    return "failed";
  }
  return "idle";
}

std::shared_ptr<item> newItem(const Stored& stored) {
  auto file = std::make_shared<item>();
  file->ID = secret().substr(0, 16);
  file->Name = stored.name;
  file->Bytes = static_cast<std::int64_t>(stored.bytes);
  file->Loaded = file->Bytes;
  file->Status = "Kaydedildi";
  file->Path = stored.path;
  file->Modified = stored.modified;
  file->Crc = stored.crc;
  return file;
}

std::string entityTag(const item& file) {
  return "\"" + file.ID + "-" + std::to_string(file.Bytes) + "-" + std::to_string(file.Modified) + "\"";
}

boost::json::object toJson(const item& file) {
  boost::json::object o;
  o.reserve(8);
  o.emplace("id", file.ID);
  o.emplace("name", file.Name);
  o.emplace("bytes", file.Bytes);
  o.emplace("loaded", file.Loaded);
  o.emplace("downloaded", file.Downloaded);
  o.emplace("status", file.Status);
  o.emplace("sent", file.Sent);
  // Written as a plain number: the speed is never measured, so it is always the integer 0.
  if (file.Speed == 0) o.emplace("speed", 0);
  else o.emplace("speed", file.Speed);
  return o;
}

bool ShareState::complete() const {
  if (active > 0) return false;
  if (mode == Mode::send) {
    if (files.empty()) return false;
    for (const auto& file : files)
      if (!file->Downloaded) return false;
    return true;
  }
  return expected >= 1 && static_cast<std::int64_t>(results.size()) == expected;
}

Phase ShareState::phase() const {
  if (closed) return Phase::closed;
  if (finished) return Phase::closing;
  if (mode == Mode::none) return failed ? Phase::failed : Phase::idle;
  return link.empty() ? Phase::opening : Phase::open;
}

namespace {

// The most uploads that may run at once.
constexpr std::int64_t parallelUploads = 2;

// Whether the share takes an upload of the batch that announces `count` files, with `active`
// transfers under way and `admitted` uploads admitted.
bool admits(const ShareState& s, std::optional<std::int64_t> count, std::string_view batch, std::int64_t active,
            std::int64_t admitted) {
  return s.mode == Mode::receive && !s.finished && !s.closed && active < parallelUploads && count && *count >= 1 &&
         *count <= largestBatch && batch.size() >= 8 && batch.size() <= 80 && admitted < *count &&
         (s.batch.empty() || (s.batch == batch && s.expected == *count));
}

void countAdmitted(ShareState& s, std::int64_t count, std::string_view batch, Clock::time_point now) {
  s.batch = batch;
  s.expected = count;
  ++s.admitted;
  ++s.active;
  s.last = now;
}

// An upload leaves the running ones: a stored file joins the share's list, one that failed gives its
// place in the batch back.
void uploadOut(ShareState& s, const std::shared_ptr<item>& stored, Clock::time_point now) {
  --s.active;
  s.last = now;
  if (stored) {
    s.files.push_back(stored);
    s.results[stored->ID] = "accepted";
  } else {
    --s.admitted;
  }
}

// The request that appends for the kept bytes no longer does, nor counts as a transfer: gives
// what cuts its connection, for after the lock.
std::function<void()> takeOver(ShareState& s, Partial& partial, Clock::time_point now) {
  auto owner = std::exchange(partial.owner, nullptr);
  if (!owner) return {};
  if (owner->counted) {
    owner->counted = false;
    uploadOut(s, nullptr, now);
  }
  return owner->cut;
}

} // namespace

bool Partial::sameFile(const Resume& resume, std::string_view batchId) const {
  return name == resume.name && length == resume.length && batch == batchId;
}

Share::Share(app& run, Clock::time_point start) : run_(run), tasks_(run.executors) { s_.last = start; }

ShareState Share::view() const {
  std::lock_guard lock(run_.mu_);
  ShareState copy = s_;
  for (auto& file : copy.files) file = std::make_shared<item>(*file);
  return copy;
}

void Share::stop(std::string_view message) {
  std::shared_ptr<Closable> server, input;
  std::shared_ptr<Waitable> companion;
  std::function<void()> clean;
  std::map<std::string, Partial, std::less<>> partials;
  {
    std::lock_guard lock(run_.mu_);
    if (s_.closed) return;
    s_.closed = true;
    s_.status = message;
    server = s_.listener;
    input = s_.hotspotInput;
    companion = s_.hotspot;
    clean = s_.cleanup;
    partials = std::exchange(s_.partials, {});
  }
  // No upload resumes any more: what they kept goes. A request still appending finds its key gone.
  for (auto& [key, partial] : partials) {
    if (!partial.file) continue;
    const std::string path = partial.file->path();
    partial.file.reset();
    // One that cannot go now (being copied into its final name on Windows) goes with the run's
    // other temporaries at its exit, or when its request ends.
    if (!removeFile(path)) run_.remove(path);
  }
  if (clean) clean();
  if (server) server->close();
  // The end of its input tells the companion to close its network.
  if (input) input->close();
  if (companion) tasks_.background([companion] { companion->wait(); });
  tasks_.cancel();
}

bool Share::closed() const {
  std::lock_guard lock(run_.mu_);
  return s_.closed;
}

void Share::setError(const Error& err) {
  std::lock_guard lock(run_.mu_);
  s_.status = err.message();
  s_.mode = Mode::none;
  s_.failed = true;
}

void Share::touch() {
  const auto now = run_.now();
  std::lock_guard lock(run_.mu_);
  s_.last = now;
}

bool Share::holdCompanion(std::shared_ptr<Closable> input, std::shared_ptr<Waitable> companion, std::string ssid,
                          std::string password) {
  std::lock_guard lock(run_.mu_);
  if (s_.closed) return false;
  s_.hotspotInput = std::move(input);
  s_.hotspot = std::move(companion);
  s_.ssid = std::move(ssid);
  s_.password = std::move(password);
  return true;
}

void Share::holdCleanup(std::function<void()> cleanup) {
  std::lock_guard lock(run_.mu_);
  s_.cleanup = std::move(cleanup);
}

bool Share::publish(std::shared_ptr<Closable> listener, std::string link, std::string_view text) {
  const auto now = run_.now();
  std::lock_guard lock(run_.mu_);
  if (s_.closed) return false;
  s_.listener = std::move(listener);
  s_.link = std::move(link);
  s_.status = text;
  s_.last = now;
  return true;
}

void Share::publishLink(std::string link, std::string_view text) {
  std::lock_guard lock(run_.mu_);
  s_.link = std::move(link);
  s_.status = text;
}

void Share::addFile(std::shared_ptr<item> file) {
  std::lock_guard lock(run_.mu_);
  s_.files.push_back(std::move(file));
}

std::vector<std::shared_ptr<item>> Share::files() const {
  std::lock_guard lock(run_.mu_);
  return s_.files;
}

bool Share::admitUpload(std::optional<std::int64_t> count, std::string_view batch) {
  const auto now = run_.now();
  std::lock_guard lock(run_.mu_);
  if (!admits(s_, count, batch, s_.active, s_.admitted)) return false;
  countAdmitted(s_, *count, batch, now);
  return true;
}

void Share::uploadEnded(const std::shared_ptr<item>& stored) {
  const auto now = run_.now();
  std::lock_guard lock(run_.mu_);
  uploadOut(s_, stored, now);
}

Share::Append Share::beginAppend(std::optional<std::int64_t> count, std::string_view batch, const Resume& resume,
                                 std::function<void()> cut) {
  const auto now = run_.now();
  Append result;
  std::function<void()> cutOwner;
  {
    std::lock_guard lock(run_.mu_);
    const auto found = s_.partials.find(resume.key);
    Partial* partial = found == s_.partials.end() ? nullptr : &found->second;
    if (partial && partial->stored) {
      result.held = partial->length;
      // A browser sends a request again at once when its connection breaks before any reply (Chromium
      // does): the piece that completed the file may come twice, and then gets the file's reply.
      const bool again = partial->sameFile(resume, batch) && resume.offset + resume.body == partial->length;
      result.outcome = again ? Append::Outcome::stored : Append::Outcome::conflict;
      if (again) result.stored = partial->stored;
      return result;
    }
    // While the piece before it is written, or the whole file stored, a request waits for the
    // outcome rather than be refused for a transfer that is just ending.
    if (partial && (partial->writing || partial->storing)) {
      result.outcome = Append::Outcome::wait;
      return result;
    }
    result.held = partial ? partial->held : 0;
    result.crc = partial ? partial->crc : 0;
    const bool continues =
        partial ? partial->sameFile(resume, batch) && resume.offset == partial->held : resume.offset == 0;
    if (!continues) {
      result.outcome = Append::Outcome::conflict;
      return result;
    }
    // Judged as if the request that it takes over from had ended.
    const std::int64_t replaced = partial && partial->owner && partial->owner->counted ? 1 : 0;
    if (!admits(s_, count, batch, s_.active - replaced, s_.admitted - replaced)) return result;
    if (partial) {
      cutOwner = takeOver(s_, *partial, now);
    } else {
      partial = &s_.partials[resume.key];
      partial->name = resume.name;
      partial->batch = batch;
      partial->length = resume.length;
      // Its file is being made.
      partial->writing = true;
    }
    countAdmitted(s_, *count, batch, now);
    result.appender = std::make_shared<Appender>(Appender{std::move(cut)});
    partial->owner = result.appender;
    result.file = partial->file;
    result.outcome = Append::Outcome::append;
  }
  if (cutOwner) cutOwner();
  return result;
}

bool Share::keep(std::string_view key, const std::shared_ptr<Appender>& appender, std::shared_ptr<File> file) {
  std::lock_guard lock(run_.mu_);
  const auto found = s_.partials.find(key);
  if (found == s_.partials.end() || found->second.owner != appender) return false;
  found->second.file = std::move(file);
  found->second.writing = false;
  return true;
}

std::optional<Share::Piece> Share::claimPiece(std::string_view key, const std::shared_ptr<Appender>& appender) {
  std::lock_guard lock(run_.mu_);
  const auto found = s_.partials.find(key);
  if (found == s_.partials.end()) return std::nullopt;
  Partial& partial = found->second;
  if (partial.owner != appender || partial.storing || !partial.file) return std::nullopt;
  partial.writing = true;
  return Piece{partial.held, partial.crc};
}

std::uint64_t Share::pieceWritten(std::string_view key, const std::shared_ptr<Appender>& appender, std::uint64_t bytes,
                                  std::uint32_t crc) {
  std::lock_guard lock(run_.mu_);
  const auto found = s_.partials.find(key);
  // Nobody takes over while a piece is being written; a stop may have dropped the key.
  if (found == s_.partials.end() || found->second.owner != appender) return 0;
  Partial& partial = found->second;
  partial.writing = false;
  partial.held += bytes;
  partial.crc = crc;
  partial.storing = partial.held == partial.length;
  return partial.held;
}

Share::AppendEnd Share::appendEnded(std::string_view key, const std::shared_ptr<Appender>& appender,
                                    const std::shared_ptr<item>& stored, bool drop) {
  const auto now = run_.now();
  std::lock_guard lock(run_.mu_);
  // Taken over, it counts no longer: the request that took over counted it out.
  if (!appender->counted) return {nullptr, true};
  appender->counted = false;
  uploadOut(s_, stored, now);
  const auto found = s_.partials.find(key);
  if (found == s_.partials.end() || found->second.owner != appender) return {};
  Partial& partial = found->second;
  partial.owner = nullptr;
  partial.writing = false;
  partial.storing = false;
  if (stored) {
    partial.stored = stored;
    return {std::exchange(partial.file, nullptr)};
  }
  if (!drop) return {};
  auto file = std::move(partial.file);
  s_.partials.erase(found);
  return {std::move(file)};
}

std::optional<std::uint64_t> Share::heldFor(std::string_view key) {
  const auto now = run_.now();
  std::optional<std::uint64_t> held;
  std::function<void()> cutOwner;
  {
    std::lock_guard lock(run_.mu_);
    const auto found = s_.partials.find(key);
    if (found == s_.partials.end()) return 0;
    Partial& partial = found->second;
    if (partial.stored) return partial.length;
    if (partial.writing) return std::nullopt;
    if (!partial.storing) cutOwner = takeOver(s_, partial, now);
    held = partial.held;
  }
  if (cutOwner) cutOwner();
  return held;
}

std::shared_ptr<item> Share::beginDownload(std::string_view id) {
  const auto now = run_.now();
  std::lock_guard lock(run_.mu_);
  if (s_.mode != Mode::send || s_.finished) return nullptr;
  for (const auto& file : s_.files) {
    if (file->ID == id) {
      ++s_.active;
      s_.last = now;
      return file;
    }
  }
  return nullptr;
}

namespace {

// Adds [first, end) to the ordered, disjoint parts, and gives how many bytes they cover now.
std::uint64_t cover(std::vector<std::pair<std::uint64_t, std::uint64_t>>& parts, std::uint64_t first,
                    std::uint64_t end) {
  if (first < end) {
    // The parts that touch or overlap the new one merge with it.
    auto from = std::lower_bound(parts.begin(), parts.end(), first,
                                 [](const auto& part, std::uint64_t at) { return part.second < at; });
    auto to = from;
    while (to != parts.end() && to->first <= end) {
      first = std::min(first, to->first);
      end = std::max(end, to->second);
      ++to;
    }
    parts.insert(parts.erase(from, to), {first, end});
  }
  std::uint64_t total = 0;
  for (const auto& [from, to] : parts) total += to - from;
  return total;
}

} // namespace

std::vector<std::shared_ptr<item>> Share::beginArchive() {
  const auto now = run_.now();
  std::lock_guard lock(run_.mu_);
  if (s_.mode != Mode::send || s_.finished || s_.files.empty()) return {};
  ++s_.active;
  s_.last = now;
  return s_.files;
}

namespace {

// Adds [first, end) to what went out of a followed file, and gives it its Loaded and Sent.
void settle(item& file, std::uint64_t first, std::uint64_t end) {
  const auto covered = static_cast<std::int64_t>(cover(file.Covered, first, end));
  file.Followed = true;
  if (covered >= file.Bytes && file.EndArrived) file.Sent = true;
  // Not known to have arrived, the last byte has not gone out yet.
  file.Loaded = file.Sent || file.Bytes == 0 ? covered : std::min(covered, file.Bytes - 1);
}

} // namespace

void Share::followDownload(item& file) {
  std::lock_guard lock(run_.mu_);
  settle(file, 0, 0);
}

void Share::downloadProgress(item& file, std::uint64_t first, std::uint64_t end) {
  std::lock_guard lock(run_.mu_);
  settle(file, first, end);
}

void Share::endArrived(item& file) {
  std::lock_guard lock(run_.mu_);
  file.EndArrived = true;
  settle(file, 0, 0);
}

void Share::downloadEnded() {
  const auto now = run_.now();
  std::lock_guard lock(run_.mu_);
  --s_.active;
  s_.last = now;
}

bool Share::confirm(std::string_view id) {
  std::lock_guard lock(run_.mu_);
  for (const auto& file : s_.files) {
    if (file->ID == id && file->Sent) {
      file->Downloaded = true;
      return true;
    }
  }
  return false;
}

Share::Finish Share::finish() {
  std::lock_guard lock(run_.mu_);
  if (s_.active > 0 || !s_.complete()) return Finish::refused;
  return std::exchange(s_.finished, true) ? Finish::accepted : Finish::first;
}

std::string Share::stateReply() const {
  std::lock_guard lock(run_.mu_);
  const bool sending = s_.mode == Mode::send;
  boost::json::array files;
  if (sending) {
    files.reserve(s_.files.size());
    for (const auto& file : s_.files) files.push_back(toJson(*file));
  }
  boost::json::object results;
  for (const auto& [id, result] : s_.results) results.emplace(id, result);
  return jsonText(table({
      {"complete", s_.complete()},
      {"files", std::move(files)},
      {"finished", s_.finished},
      {"message", "Dosyalar doğrudan bilgisayara aktarılır"},
      {"results", std::move(results)},
      {"sending", sending},
  }));
}

bool Share::idleFor(Clock::duration limit) const {
  const auto now = run_.now();
  std::lock_guard lock(run_.mu_);
  return now - s_.last > limit && s_.active == 0 && !s_.closed;
}

void Share::release() {
  std::shared_ptr<Closable> server, input;
  std::shared_ptr<Waitable> companion;
  std::function<void()> clean;
  {
    std::lock_guard lock(run_.mu_);
    server = s_.listener;
    input = s_.hotspotInput;
    companion = s_.hotspot;
    clean = s_.cleanup;
  }
  // The stop began all of this; each step is done once and waits for its end.
  if (clean) clean();
  if (server) {
    server->close();
    server->wait();
  }
  if (input) input->close();
  if (companion) companion->wait();
}

std::shared_ptr<Share> app::currentLocked() {
  if (!share_) share_ = std::make_shared<Share>(*this, now());
  return share_;
}

void app::begin(Clock::time_point started) {
  std::lock_guard lock(mu_);
  share_ = std::make_shared<Share>(*this, started);
}

std::shared_ptr<Share> app::share() {
  std::lock_guard lock(mu_);
  return currentLocked();
}

Claim app::claim(Mode mode, std::string_view text,
                 const std::function<asio::awaitable<void>(std::shared_ptr<Share>)>& task) {
  const auto time = now();
  std::lock_guard lock(mu_);
  auto share = currentLocked();
  ShareState& s = share->s_;
  if (s.mode != Mode::none || resetting_) return Claim::busy;
  if (mode == Mode::send && s.files.empty()) return Claim::noFiles;
  s.mode = mode;
  s.failed = false;
  s.last = time;
  s.status = text;
  // Started under the lock, so that a reset cannot come between the claim and its task.
  share->tasks_.spawn(task(share));
  return Claim::claimed;
}

bool app::mayPrepare(std::size_t most) {
  std::lock_guard lock(mu_);
  const ShareState& s = currentLocked()->s_;
  return s.mode == Mode::none && !resetting_ && s.files.size() < most;
}

asio::awaitable<std::optional<std::vector<std::shared_ptr<item>>>> app::reset() {
  std::shared_ptr<Share> ended;
  bool other = false;
  {
    std::lock_guard lock(mu_);
    auto share = currentLocked();
    if (resetting_) {
      other = true;
    } else {
      if (!share->s_.closed) co_return std::nullopt;
      resetting_ = true;
      ended = share;
    }
  }
  auto executor = co_await asio::this_coro::executor;
  if (other) {
    // Another reset does the work; this one answers when it is done.
    asio::steady_timer pause(executor);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!resetting_) break;
      }
      pause.expires_after(std::chrono::milliseconds(5));
      boost::system::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::vector<std::shared_ptr<item>>{};
  }
  // A task that is still running may yet store what it holds (a companion that started late).
  co_await ended->tasks().idle();
  // Named, not temporary: GCC 12 may destroy the temporaries of a co_await expression twice.
  auto releasing = offload(executors.blocking, [ended] {
    ended->release();
    return true;
  });
  co_await std::move(releasing);
  const auto time = now();
  std::lock_guard lock(mu_);
  auto files = ended->s_.files;
  share_ = std::make_shared<Share>(*this, time);
  resetting_ = false;
  co_return files;
}

bool app::beginAllowingFirewall() {
  std::lock_guard lock(mu_);
  return !std::exchange(allowingFirewall_, true);
}

void app::endAllowingFirewall() {
  std::lock_guard lock(mu_);
  allowingFirewall_ = false;
}

bool app::allowingFirewall() const {
  std::lock_guard lock(mu_);
  return allowingFirewall_;
}

std::string app::statusReply() {
  std::lock_guard lock(mu_);
  const ShareState& s = currentLocked()->s_;
  boost::json::array files;
  files.reserve(s.files.size());
  for (const auto& file : s.files) files.push_back(toJson(*file));
  // The uploads that the phone has begun and the share does not hold whole yet, cut ones too: the
  // phone goes on with those by itself.
  boost::json::array incoming;
  for (const auto& [key, partial] : s.partials) {
    if (partial.stored) continue;
    incoming.push_back(table({
        {"loaded", partial.held},
        {"name", cleanName(decodeQueryComponent(partial.name))},
        {"size", partial.length},
    }));
  }
  return jsonText(table({
      {"status", s.status},
      {"files", std::move(files)},
      {"url", s.link},
      {"ssid", s.ssid},
      {"password", s.password},
      {"closed", s.closed},
      {"finished", s.finished},
      {"mode", modeName(s.mode)},
      {"phase", phaseName(s.phase())},
      {"windows", opensTemporaryNetwork},
      {"folder", dir},
      {"incoming", std::move(incoming)},
  }));
}

void app::add(const std::string& path) {
  std::lock_guard lock(mu_);
  temporaries_.insert(path);
}

void app::remove(const std::string& path) {
  std::lock_guard lock(mu_);
  temporaries_.erase(path);
}

std::vector<std::string> app::temporaries() const {
  std::lock_guard lock(mu_);
  return {temporaries_.begin(), temporaries_.end()};
}

void checkIdle(app& a) {
  auto share = a.share();
  if (share->idleFor(idleLimit)) share->stop("Kullanılmadığı için bağlantı kapandı");
}

void watchdog(app& a, Clock::duration period) {
  runEvery(a.executors.io, period, [&a] { checkIdle(a); });
}

} // namespace movinara
