#pragma once

// The application state: what lives for the whole run (`app`) and what lives for one share
// (`Share`), each share's file records, and the operations by which a share changes.

#include "platform/error.h"
#include "platform/file_manager.h"
#include "platform/files.h"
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
#include <utility>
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

// One offered or received file. ID, Name, Bytes, Path, Status and Modified never change after
// creation; Loaded, Sent, Downloaded, Covered, Followed and EndArrived are read and written only
// under the state's lock. Once a download of the file has begun, Loaded is the number of its bytes
// that downloads have sent, over all their requests, its last byte counted only once the phone is
// known to hold it.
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
  // When the file last changed, in seconds since 1970, and the CRC-32 of its content: for its
  // validators and the archive.
  std::int64_t Modified = 0;
  std::uint32_t Crc = 0;
  // The parts of the file that downloads have sent, ordered and apart: [first, end) pairs.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> Covered;
  // A download of the file has begun.
  bool Followed = false;
  // The phone is known to hold the file's last byte: a download that sent it saw it arrive. Until
  // then the file is not sent, however much has gone out: what a socket took may still be lost
  // with the link.
  bool EndArrived = false;
};

// The record of a file just stored (or prepared).
std::shared_ptr<item> newItem(const Stored& stored);

// The strong validator of a file's content: its identifier, size and time.
std::string entityTag(const item& file);

// The JSON form of a file record: its eight public fields in declaration order. Call under the
// state's lock.
boost::json::object toJson(const item& file);

// What a request of a resumable upload says of its file.
struct Resume {
  std::string key;
  // Where the request's body begins in the file, the body's length and the whole file's size.
  std::uint64_t offset = 0;
  std::uint64_t body = 0;
  std::uint64_t length = 0;
  // X-File-Name as sent.
  std::string name;
};

// One request that appends to the bytes kept under a key. It counts as a transfer under way until
// it ends, or until another request of the key takes over.
struct Appender {
  // Ends its connection.
  std::function<void()> cut;
  // Whether it still counts among the share's transfers; under the lock.
  bool counted = true;
};

// The bytes of a resumable upload that a share keeps between its requests, under its key.
struct Partial {
  // The file that they begin: its X-File-Name as sent, its batch and its whole size.
  std::string name;
  std::string batch;
  std::uint64_t length = 0;
  // The bytes held, from the file's start, and their CRC-32.
  std::uint64_t held = 0;
  std::uint32_t crc = 0;
  // The hidden file that holds them, open for writing, once made.
  std::shared_ptr<File> file;
  // The request that appends now, if any; it is making the file or writing a piece right now.
  std::shared_ptr<Appender> owner;
  bool writing = false;
  // Every byte is held, and the owner is storing the file.
  bool storing = false;
  // The record of the stored file.
  std::shared_ptr<item> stored;

  bool sameFile(const Resume& resume, std::string_view batchId) const;
};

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
  // The resumable uploads' kept bytes, by key.
  std::map<std::string, Partial, std::less<>> partials;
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

  // What a request of a resumable upload found.
  struct Append {
    enum class Outcome {
      refused,  // not admitted
      conflict, // not where the key's bytes end, or not the same file
      wait,     // a piece of the key is being written, or its file stored: ask again in a moment
      append,   // the request appends
      stored,   // the key's file is stored already, and the request adds nothing to it (its end
                // repeated, or the piece that completed it sent again)
    };
    Outcome outcome = Outcome::refused;
    // The bytes held for the key, and their CRC-32.
    std::uint64_t held = 0;
    std::uint32_t crc = 0;
    // append: the request, counted as a transfer begun, and the kept file (none: the request makes
    // it, and keep() hands it over).
    std::shared_ptr<Appender> appender;
    std::shared_ptr<File> file;
    // stored: the file that the key's upload became.
    std::shared_ptr<item> stored;
  };
  // Admits a request of a resumable upload as admitUpload does, if it continues the key's kept
  // bytes: the same file (name, size and batch) from where they end, or a new key from 0. It
  // takes over from a request of the key that still appends, whose connection it cuts.
  Append beginAppend(std::optional<std::int64_t> count, std::string_view batch, const Resume& resume,
                     std::function<void()> cut);
  // The appending request has made the key's file. False when the share no longer keeps the key
  // (stopped since): the caller removes the file.
  bool keep(std::string_view key, const std::shared_ptr<Appender>& appender, std::shared_ptr<File> file);
  // Where the request writes its next piece: at the end of the held bytes, whose CRC-32 is given.
  // None when another request has taken over, or the share no longer keeps the key.
  struct Piece {
    std::uint64_t at = 0;
    std::uint32_t crc = 0;
  };
  std::optional<Piece> claimPiece(std::string_view key, const std::shared_ptr<Appender>& appender);
  // The claimed piece has been written: `bytes` of it (0 when the write failed), after which the
  // held bytes' CRC-32 is `crc`. Gives the bytes held now; once they are the whole file, the
  // request stores it.
  std::uint64_t pieceWritten(std::string_view key, const std::shared_ptr<Appender>& appender, std::uint64_t bytes,
                             std::uint32_t crc);
  // The appending request has ended: with the file that it stored, or none. `drop`: the kept bytes
  // are no use any more (their file could not be made or stored).
  struct AppendEnd {
    // The kept file that the caller removes now, if any.
    std::shared_ptr<File> drop;
    // Another request of the key had taken over.
    bool takenOver = false;
  };
  AppendEnd appendEnded(std::string_view key, const std::shared_ptr<Appender>& appender,
                        const std::shared_ptr<item>& stored, bool drop = false);
  // The bytes held for the key (the whole size once stored, 0 for an unknown key). Whoever asks
  // has given up the request that appended for the key, if one still does: it is taken over and
  // its connection cut. None while a piece is being written: ask again in a moment.
  std::optional<std::uint64_t> heldFor(std::string_view key);

  // The offered file with that identifier, its download counted as begun; none when the share
  // offers no such file now.
  std::shared_ptr<item> beginDownload(std::string_view id);
  // The offered files in their order, for one download of them all, counted as begun; none when
  // the share offers no files now.
  std::vector<std::shared_ptr<item>> beginArchive();
  // The file's bytes begin to go out: from now on its Loaded counts what downloads have sent.
  void followDownload(item& file);
  // A download has sent the file's bytes [first, end). Once every byte of the file has gone out,
  // over one request or several, and its last byte is known to have arrived, it is sent, and stays
  // so.
  void downloadProgress(item& file, std::uint64_t first, std::uint64_t end);
  // The phone is known to hold the file's last byte.
  void endArrived(item& file);
  // A download has ended, however far it came.
  void downloadEnded();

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
  // The calendar's time, for the date in an archive's name; tests replace it.
  std::function<std::chrono::system_clock::time_point()> wallClock = [] { return std::chrono::system_clock::now(); };
  std::function<void()> exitProcess;
  // How the firewall is read and its elevated helper started; tests replace both.
  std::function<Firewall()> readFirewall = checkFirewall;
  std::function<Elevation()> allowFirewall = askToAllowFirewall;
  // How the receive folder is shown, with a file in it selected or none; tests replace it.
  std::function<Error(const std::string& folder, const std::string& selected)> showFolder = movinara::showFolder;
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
