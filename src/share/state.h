#pragma once

// The application state: what lives for the whole run (`app`) and what lives for one share
// (`Share`), each share's file records, and the operations by which a share changes.

#include "platform/error.h"
#include "platform/secret.h"
#include "share/firewall.h"
#include "share/storage.h"
#include "share/tasks.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace movinara {

using Clock = std::chrono::steady_clock;

// The kind of a share.
enum class Mode { none, send, receive, join };

// Where a share stands.
enum class Phase {
  idle,    // no share asked for yet
  opening, // asked for; the network and the link are being made
  open,    // the link is published
  closing, // the phone finished; the share stops in a moment
  closed,  // stopped
  failed,  // the last attempt to open a share failed; another may follow
};

// The names that the control page reads: "", "send", "receive", "join"; and "idle", "opening",
// "open", "closing", "closed", "failed".
std::string_view modeName(Mode mode);
std::string_view phaseName(Phase phase);

// One offered or received file. ID, Name, Bytes, Path and Status never change after creation;
// Loaded, Sent, Downloaded and Requests are read and written only under the state's lock. While
// a download streams, Loaded is what it has sent so far.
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

// A record for a file just stored (or prepared) under that path and name.
std::shared_ptr<item> newItem(std::string path, std::string name, std::int64_t bytes);

// The JSON form of a file record: its eight public fields in declaration order. Call under the
// state's lock.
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

// The most files one upload batch may announce.
inline constexpr std::int64_t largestBatch = 20;

// What app::claim found.
enum class Claim {
  claimed, // the mode is the share's now
  busy,    // a share holds the mode already, or held it until it was stopped
  noFiles, // a "send" share without files to send
};

// The status text at start-up, and again for each new share.
inline constexpr std::string_view startStatus = "QR ile internetsiz paylaşın";

// What one share holds, as plain values. A new share starts from these defaults.
struct ShareState {
  Mode mode = Mode::none;
  bool failed = false;
  std::string status{startStatus};
  std::string link;
  std::string ssid;
  std::string password;
  // The phone's upload batch: its identifier, the files it announced, those admitted (less those
  // that failed), and the uploads and downloads under way.
  std::string batch;
  std::int64_t expected = 0;
  std::int64_t admitted = 0;
  std::int64_t active = 0;
  std::vector<std::shared_ptr<item>> files;
  std::map<std::string, std::string> results;
  bool finished = false;
  bool closed = false;
  // The last activity.
  Clock::time_point last;
  // What the share releases when it stops.
  std::shared_ptr<Closable> listener;
  std::shared_ptr<Closable> hotspotInput;
  std::shared_ptr<Waitable> hotspot;
  std::function<void()> cleanup;

  // Whether the share's transfer is complete.
  bool complete() const;
  Phase phase() const;
};

class app;

// One share: its state, guarded by the application's one lock, and the owner of its tasks. The
// transfer server and the tasks of a share hold it; what they do after the share has been
// replaced by a new one changes only the ended share. Every method takes the lock itself; none
// may be called with it held.
class Share : public std::enable_shared_from_this<Share> {
public:
  Share(app& run, Clock::time_point start);
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // A copy of the state at one moment, its file records copied too.
  ShareState view() const;
  // The owner of the share's tasks: hosting or joining, the companion's watcher, the delayed stop
  // after "finish", the blocking file work.
  Tasks& tasks() { return tasks_; }

  // Ends the share once; later calls change nothing. Runs the clean-up, closes the listener and
  // the companion's input, waits for the companion in the background and cancels the tasks.
  void stop(std::string_view message);
  bool closed() const;
  // Records a failure to open the share and frees the mode for a new attempt.
  void setError(const Error& err);
  // Records activity now.
  void touch();

  // The hotspot's companion runs, with the network's name and passphrase. Gives false, holding
  // nothing, once the share has been stopped.
  bool holdCompanion(std::shared_ptr<Closable> input, std::shared_ptr<Waitable> companion, std::string ssid,
                     std::string password);
  // The work that deletes the joined network's profile, which stop runs too.
  void holdCleanup(std::function<void()> cleanup);
  // Publishes a hosted share: its listener, its link and the status text, as activity. Gives
  // false, changing nothing, once the share has been stopped.
  bool publish(std::shared_ptr<Closable> listener, std::string link, std::string_view text);
  // Publishes the phone's page as the link of a joined share, with the status text.
  void publishLink(std::string link, std::string_view text);

  // A file prepared for sending.
  void addFile(std::shared_ptr<item> file);
  // The share's files.
  std::vector<std::shared_ptr<item>> files() const;

  // Admits an upload of the batch that announces `count` files (X-Batch-Count, none when
  // malformed) as one transfer begun; false when the share takes no upload now.
  bool admitUpload(std::optional<std::int64_t> count, std::string_view batch);
  // An admitted upload has ended, with its stored file or none.
  void uploadEnded(const std::shared_ptr<item>& stored);

  // The offered file with that identifier, its download counted as begun; none when the share
  // offers no such file now.
  std::shared_ptr<item> beginDownload(std::string_view id);
  // The record follows this download of the file from its first byte on: gives the download's turn.
  std::int64_t followDownload(item& file);
  // How far a download has come. An earlier download of the file, while a later one streams, only
  // ever moves the count forward.
  void downloadProgress(item& file, std::int64_t turn, std::uint64_t sent);
  // A download has ended (opened, if `opened`), complete or cut short after `sent` bytes.
  void downloadEnded(item& file, std::int64_t turn, std::uint64_t sent, bool complete, bool opened = true);

  // The phone's receipt for a file: true once the file has been sent.
  bool confirm(std::string_view id);
  // What "finish" found.
  enum class Finish { refused, accepted, first };
  Finish finish();

  // The JSON text of the phone's "state", made under the lock.
  std::string stateReply() const;

  // Whether the share has been idle for more than `limit`: no activity since and no transfer under
  // way, and not yet stopped.
  bool idleFor(Clock::duration limit) const;

private:
  friend class app;
  // Releases, once more and waiting for each, what the stopped share held: for a reset.
  void release();

  app& run_;
  ShareState s_;
  Tasks tasks_;
};

// The one application state: what lives for the whole run, and its current share. The run-wide
// fields are set at start-up, before any task runs, and never change afterwards.
class app final : public TemporaryFiles {
public:
  // The control token and the control server's origin ("http://127.0.0.1:port").
  std::string token;
  std::string origin;
  // The receive folder, and this run's private folder for the copies prepared for sending.
  std::string dir;
  std::string staging;
  // Where the state's work runs. The io_context and the pool end before the state does, and with
  // them every timer and task that has not yet ended.
  Executors executors;

  // Where the time comes from, and how the process ends; tests replace both.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void()> exitProcess;
  // How the firewall is read and its elevated helper started; tests replace both.
  std::function<Firewall()> readFirewall = checkFirewall;
  std::function<Elevation()> allowFirewall = askToAllowFirewall;
  // How long after the first accepted "finish" the share stops; tests shorten it.
  Clock::duration finishDelay = std::chrono::seconds(4);

  app() = default;
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  // Begins the first share, as of `started`; without it, the first share begins at the first call of
  // share().
  void begin(Clock::time_point started);
  // The current share.
  std::shared_ptr<Share> share();
  // Stops the current share.
  void stop(std::string_view message) { share()->stop(message); }

  // Claims the mode for the current share, shows its status text, records the activity and
  // starts the share's task; changes nothing unless it gives Claim::claimed.
  Claim claim(Mode mode, std::string_view text,
              const std::function<asio::awaitable<void>(std::shared_ptr<Share>)>& task);
  // Whether a file may be prepared for sending now: no share claimed, none being reset, and fewer
  // than `most` files prepared.
  bool mayPrepare(std::size_t most);

  // Once the current share has been stopped: waits until it has let go of everything it held
  // (its tasks, the transfer listener, the companion, the clean-up) and puts a new share in its
  // place. Gives the ended share's files; none, changing nothing, while the share is not stopped.
  // A reset that comes while another runs waits for that one and gives no files.
  asio::awaitable<std::optional<std::vector<std::shared_ptr<item>>>> reset();

  // The firewall's elevated helper: whether it may start now (one at a time), and its end.
  bool beginAllowingFirewall();
  void endAllowingFirewall();
  bool allowingFirewall() const;

  // The JSON text of the control page's "status", made under the lock.
  std::string statusReply();

  // The temporary files of the saves under way.
  void add(const std::string& path) override;
  void remove(const std::string& path) override;
  std::vector<std::string> temporaries() const;

private:
  friend class Share;
  std::shared_ptr<Share> currentLocked();

  mutable std::mutex mu_;
  std::shared_ptr<Share> share_;
  // A reset is waiting for the ended share to let go of what it held; no share may open meanwhile.
  bool resetting_ = false;
  // The firewall's elevated helper is running, asked for by the control page.
  bool allowingFirewall_ = false;
  std::set<std::string> temporaries_;
};

// How a share may stay without activity before the watchdog stops it.
inline constexpr std::chrono::seconds idleLimit{300};
// How often the watchdog looks.
inline constexpr std::chrono::seconds watchdogPeriod{10};

// One look of the idle watchdog: stops the share if it has been idle for more than idleLimit.
void checkIdle(app& a);

// Starts the idle watchdog on the io_context: checkIdle every period, the first time one period
// from now, for as long as the io_context runs.
void watchdog(app& a, Clock::duration period = watchdogPeriod);

} // namespace movinara
