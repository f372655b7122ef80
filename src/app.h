#pragma once

#include "error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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
};

// A running program that the share waits for once it has been told to end.
class Waitable {
public:
  virtual ~Waitable() = default;
  virtual void wait() = 0;
};

// The hotspot companion: "Hotspot.exe" in the folder of the program's own executable.
std::string companionPath();

// The companion's answer to the request for a network.
struct CompanionReply {
  bool ok = false;
  std::string ip;
  std::string error;
};

// Reads one JSON value from the companion's output, which `read` gives piece by piece (0 at its
// end), into the reply; false when the output ends before the value does, or the value is not a
// reply. Nothing after the value is parsed.
bool readCompanionReply(const std::function<std::size_t(std::span<char>, Error&)>& read, CompanionReply& reply);

// How long startHotspot waits for the companion's reply.
inline constexpr std::chrono::seconds companionLimit{45};

// The pairing record that a phone shows in its QR code (join.h).
struct Pair;

// How long the joining task waits after a failed reachability probe and before each probe of the
// link, and how long one probe of the phone's page may take, response included.
inline constexpr std::chrono::seconds joinPause{1};
inline constexpr std::chrono::seconds probeLimit{2};

// The one application state. Every field below mu is guarded by it; token, origin and dir are
// set at start-up, before any other task runs, and never change afterwards.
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
  std::shared_ptr<Closable> listener;
  std::shared_ptr<Waitable> hotspot;
  std::shared_ptr<Closable> hotspotInput;
  Clock::time_point last;
  std::string dir;
  std::function<void()> cleanup;

  // Where the time comes from, and how the process ends; tests replace both.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void()> exitProcess;
  // How long after the first accepted "finish" the share stops; tests shorten it.
  Clock::duration finishDelay = std::chrono::seconds(4);

  // Ends the share once; later calls change nothing. The caller must not hold mu.
  void stop(std::string_view message);
  // Records a failure to open a share and frees the mode for a new attempt. The caller must not hold mu.
  void setError(const Error& err);
  // Whether the current share's transfer is complete. The caller must hold mu.
  bool complete() const;
  // Starts the hotspot companion with a fresh network name and passphrase and gives the PC's
  // address on the new network. On success the companion, its input and the credentials are
  // stored; on failure nothing is, and the companion has ended. The caller must not hold mu.
  std::string startHotspot(Error& error, Clock::duration limit = companionLimit,
                           const std::string& companion = companionPath());
  // The joining task: joins the phone's network from the record, publishes the phone's page as the
  // link once it answers, watches the link until it ends, and deletes the temporary WLAN profile.
  // Reports only through the state. The caller must not hold mu.
  void join(const Pair& record, Clock::duration pause = joinPause, Clock::duration limit = probeLimit);
};

// How long a share may stay without activity before the watchdog stops it.
inline constexpr std::chrono::seconds idleLimit{300};
// How often the watchdog looks.
inline constexpr std::chrono::seconds watchdogPeriod{10};

// One look of the idle watchdog: stops the share if it has been idle for more than idleLimit.
void checkIdle(app& a);

// The idle watchdog: calls checkIdle every period, starting one period from now, until the token
// asks it to end (in the program, never).
void watchdog(app& a, std::stop_token token, Clock::duration period = watchdogPeriod);

} // namespace movinara
