#pragma once

// The one application state, its file records, and the operations by which a share changes it.

#include "error.h"
#include "firewall.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>

namespace movinara {

using Clock = std::chrono::steady_clock;

// 48 lowercase hexadecimal digits from the system's cryptographic random source.
// The process ends at once if that source fails.
std::string secret();

// One offered or received file. ID, Name, Bytes, Path and Status never change after creation;
// Loaded, Sent, Downloaded and Requests are read and written only under app::mu. While a download
// streams, Loaded is what it has sent so far.
struct item {
  std::string ID;
  std::string Name;
  std::int64_t Bytes = 0;
  std::int64_t Loaded = 0;
  bool Downloaded = false;
  std::string Status;
  std::string Path;
  bool Sent = false;
  double Speed = 0;
  // Downloads of the file begun so far; the latest one is the one that the record follows.
  std::int64_t Requests = 0;
};

// The JSON form of a file record: its eight public fields in declaration order. Call under app::mu.
boost::json::object toJson(const item& file);

// Something a share holds open until it is stopped (the transfer listener, the companion's input).
class Closable {
public:
  virtual ~Closable() = default;
  virtual void close() = 0;
  // Waits until what close() began has ended.
  virtual void wait() {}
};

// A running program that the share waits for once it has been told to end.
class Waitable {
public:
  virtual ~Waitable() = default;
  virtual void wait() = 0;
};

// What app::claim found.
enum class Claim {
  claimed, // the mode is the share's now
  busy,    // a share holds the mode already, or held it until it was stopped
  noFiles, // a "send" share without files to send
};

// The status text at start-up, and again after a reset.
inline constexpr std::string_view startStatus = "QR ile internetsiz paylaşın";

// The one application state. Every field below mu is guarded by it; token, origin, dir and staging, and the
// settings after cleanup, are set at start-up, before any other task runs, and never change
// afterwards.
struct app {
  std::mutex mu;
  std::string token;
  std::string origin;
  std::string status;
  std::string mode;
  std::string link;
  std::string ssid;
  std::string password;
  std::string batch;
  std::int64_t expected = 0;
  std::int64_t active = 0;
  std::int64_t admitted = 0;
  std::vector<std::shared_ptr<item>> files;
  std::map<std::string, std::string> results;
  bool finished = false;
  bool closed = false;
  // The last attempt to open a share failed (setError); cleared when another is claimed.
  bool failed = false;
  // Counts the resets: work left over from an ended share (the delayed stop after "finish", an
  // upload or download still under way, the companion's watcher) notes the number when it begins
  // and changes nothing once it has moved on.
  std::uint64_t epoch = 0;
  // Tasks of the share still running: the hosting or joining task and the companion's watcher.
  int tasks = 0;
  // A reset is waiting for the ended share to let go of what it held; no share may open meanwhile.
  bool resetting = false;
  // Signalled under mu when tasks falls to 0 and when a reset ends.
  std::condition_variable changed;
  std::shared_ptr<Closable> listener;
  std::shared_ptr<Waitable> hotspot;
  std::shared_ptr<Closable> hotspotInput;
  Clock::time_point last;
  // The temporary files of the saves under way, which must not outlive the process.
  std::set<std::string> temporaries;
  std::string dir;
  // This run's private folder for the copies prepared for sending.
  std::string staging;
  std::function<void()> cleanup;
  // The firewall's elevated helper is running, asked for by the control page.
  bool allowingFirewall = false;

  // Where the time comes from, and how the process ends; tests replace both.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void()> exitProcess;
  // How the firewall is read and its elevated helper started; tests replace both.
  std::function<Firewall()> readFirewall = checkFirewall;
  std::function<Elevation()> allowFirewall = askToAllowFirewall;
  // How long after the first accepted "finish" the share stops; tests shorten it.
  Clock::duration finishDelay = std::chrono::seconds(4);
  // Where the state's timers run (the delayed stop after "finish", the exit after "stop" and the
  // idle watchdog): the program's io_context, set before any of them starts. That context ends
  // before the state does, and with it every timer that has not yet fired.
  boost::asio::any_io_executor executor;

  app() = default;
  app(const app&) = delete;
  app& operator=(const app&) = delete;
  // Waits for the share's tasks, which hold the state.
  ~app();

  // Ends the share once; later calls change nothing. The caller must not hold mu.
  void stop(std::string_view message);
  // Ends the share as stop does, but only if no reset came since the epoch was noted.
  void stop(std::uint64_t noted, std::string_view message);
  // Returns a closed state to its start for another share, once the ended share has let go of
  // everything it held (its tasks, the transfer listener, the companion, the clean-up). Gives false,
  // changing nothing, while the share is not closed. The ended share's files go to `ended`. A reset
  // that comes while another runs waits for that one. The caller must not hold mu.
  bool reset(std::vector<std::shared_ptr<item>>& ended);
  // A task counted by claim or startHotspot has ended. The caller must not hold mu.
  void taskEnded();
  // Records a failure to open a share and frees the mode for a new attempt. The caller must not hold mu.
  void setError(const Error& err);
  // Whether the current share's transfer is complete. The caller must hold mu.
  bool complete() const;
  // The phase of the share as the control page reads it: "idle", "opening", "open", "closing"
  // (finished, stopping soon), "closed" or "failed" (the last attempt to open one failed). The
  // caller must hold mu.
  std::string_view phase() const;
  // Claims the mode ("send", "receive" or "join") for a new share, shows its status text, records
  // the activity and counts the share's task, which must call taskEnded when it ends; changes
  // nothing unless it gives Claim::claimed. The caller must not hold mu.
  Claim claim(std::string_view share, std::string_view text);
  // Counts an upload or a download as begun, or as ended, and records the activity. The caller
  // must hold mu.
  void beginTransfer();
  void endTransfer();
  // Lets the companion end its network: closes its input and waits for it in the background. The
  // caller must not hold mu.
  void releaseCompanion();
};

// How long a share may stay without activity before the watchdog stops it.
inline constexpr std::chrono::seconds idleLimit{300};
// How often the watchdog looks.
inline constexpr std::chrono::seconds watchdogPeriod{10};

// One look of the idle watchdog: stops the share if it has been idle for more than idleLimit.
void checkIdle(app& a);

// Starts the idle watchdog on a.executor: checkIdle every period, the first time one period from
// now, for as long as the executor's context runs.
void watchdog(app& a, Clock::duration period = watchdogPeriod);

} // namespace movinara
