#include "app.h"

#include "system.h"
#include "timer.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <thread>
#include <utility>

namespace movinara {

std::string secret() {
  std::array<unsigned char, 24> bytes{};
  if (!randomBytes(bytes)) std::_Exit(1);
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0x0f];
  }
  return text;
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

namespace {

// Closes the companion's input, the end of which tells it to close its network, and waits for it
// in the background.
void release(const std::shared_ptr<Closable>& input, const std::shared_ptr<Waitable>& companion) {
  if (input) input->close();
  if (companion) std::thread([companion] { companion->wait(); }).detach();
}

// Ends the share once, if no reset came since `noted` (when given).
void stopShare(app& a, const std::uint64_t* noted, std::string_view message) {
  std::shared_ptr<Closable> server, input;
  std::shared_ptr<Waitable> companion;
  std::function<void()> clean;
  {
    std::lock_guard lock(a.mu);
    if (a.closed || (noted && *noted != a.epoch)) return;
    a.closed = true;
    a.status = message;
    server = a.listener;
    input = a.hotspotInput;
    companion = a.hotspot;
    clean = a.cleanup;
  }
  if (clean) clean();
  if (server) server->close();
  release(input, companion);
}

} // namespace

app::~app() {
  std::unique_lock lock(mu);
  changed.wait(lock, [this] { return tasks == 0; });
}

void app::stop(std::string_view message) { stopShare(*this, nullptr, message); }

void app::stop(std::uint64_t noted, std::string_view message) { stopShare(*this, &noted, message); }

void app::taskEnded() {
  std::lock_guard lock(mu);
  if (--tasks == 0) changed.notify_all();
}

bool app::reset(std::vector<std::shared_ptr<item>>& ended) {
  std::shared_ptr<Closable> server, input;
  std::shared_ptr<Waitable> companion;
  std::function<void()> clean;
  {
    std::unique_lock lock(mu);
    if (resetting) {
      // Another reset does the work; this one answers when it is done.
      changed.wait(lock, [this] { return !resetting; });
      return true;
    }
    if (!closed) return false;
    resetting = true;
    // A task that is still running may yet store what it holds (a companion that started late).
    changed.wait(lock, [this] { return tasks == 0; });
    server = listener;
    input = hotspotInput;
    companion = hotspot;
    clean = cleanup;
  }
  // The ended share's stop began all of this; each step is done once and waits for its end.
  if (clean) clean();
  if (server) {
    server->close();
    server->wait();
  }
  if (input) input->close();
  if (companion) companion->wait();

  std::lock_guard lock(mu);
  status = startStatus;
  mode.clear();
  link.clear();
  ssid.clear();
  password.clear();
  batch.clear();
  expected = 0;
  active = 0;
  admitted = 0;
  ended = std::exchange(files, {});
  results.clear();
  finished = false;
  closed = false;
  failed = false;
  listener.reset();
  hotspot.reset();
  hotspotInput.reset();
  cleanup = nullptr;
  last = now();
  ++epoch;
  resetting = false;
  changed.notify_all();
  return true;
}

void app::releaseCompanion() {
  std::shared_ptr<Closable> input;
  std::shared_ptr<Waitable> companion;
  {
    std::lock_guard lock(mu);
    input = hotspotInput;
    companion = hotspot;
  }
  release(input, companion);
}

void app::setError(const Error& err) {
  std::lock_guard lock(mu);
  status = err.message();
  mode.clear();
  failed = true;
}

std::string_view app::phase() const {
  if (closed) return "closed";
  if (finished) return "closing";
  if (mode.empty()) return failed ? "failed" : "idle";
  return link.empty() ? "opening" : "open";
}

bool app::complete() const {
  if (active > 0) return false;
  if (mode == "send") {
    if (files.empty()) return false;
    for (const auto& file : files)
      if (!file->Downloaded) return false;
    return true;
  }
  return expected >= 1 && static_cast<std::int64_t>(results.size()) == expected;
}

Claim app::claim(std::string_view share, std::string_view text) {
  std::lock_guard lock(mu);
  if (!mode.empty() || resetting) return Claim::busy;
  if (share == "send" && files.empty()) return Claim::noFiles;
  ++tasks;
  mode = share;
  failed = false;
  last = now();
  status = text;
  return Claim::claimed;
}

void app::beginTransfer() {
  ++active;
  last = now();
}

void app::endTransfer() {
  --active;
  last = now();
}

void checkIdle(app& a) {
  bool idle = false;
  bool closed = false;
  {
    std::lock_guard lock(a.mu);
    idle = a.now() - a.last > idleLimit && a.active == 0;
    closed = a.closed;
  }
  if (idle && !closed) a.stop("Kullanılmadığı için bağlantı kapandı");
}

void watchdog(app& a, Clock::duration period) {
  runEvery(a.executor, period, [&a] { checkIdle(a); });
}

} // namespace movinara
