// The companion program "Hotspot.exe" opens the Wi-Fi network, reports the PC's address on it and
// holds it until its standard input ends.

#include "hotspot.h"

#include "files.h"
#include "json.h"
#include "processes.h"
#include "system.h"

#include <array>
#include <future>
#include <memory>
#include <thread>

#include <boost/json/stream_parser.hpp>

namespace movinara {

namespace {

constexpr std::string_view notFound = "Geçici ağ bileşeni bulunamadı. Arşivin tamamını çıkarın.";
constexpr std::string_view notStarted = "Wi-Fi geçici ağ başlatılamadı. ";
constexpr std::string_view networkLost = "Geçici Wi-Fi ağı kapandı. Wi-Fi kapatılmış, bilgisayar uykuya geçmiş ya da "
                                         "Mobil etkin nokta açılmış olabilir.";

struct CompanionInput final : Closable {
  explicit CompanionInput(std::shared_ptr<PipedProcess> p) : process(std::move(p)) {}
  void close() override { process->closeInput(); }
  std::shared_ptr<PipedProcess> process;
};

struct Companion final : Waitable {
  explicit Companion(std::shared_ptr<PipedProcess> p) : process(std::move(p)) {}
  void wait() override { process->wait(); }
  std::shared_ptr<PipedProcess> process;
};

} // namespace

bool readCompanionReply(const std::function<std::size_t(std::span<char>, Error&)>& read, CompanionReply& reply) {
  boost::json::stream_parser parser;
  std::array<char, 4096> buffer;
  boost::json::error_code ec;
  while (!parser.done()) {
    Error error;
    std::size_t n = read(buffer, error);
    if (error) return false;
    if (n == 0) {
      // A value that only the end can complete (a bare number) is complete now.
      parser.finish(ec);
      if (ec) return false;
      break;
    }
    parser.write_some(buffer.data(), n, ec);
    if (ec) return false;
  }
  const std::array<JsonField, 3> fields{{{"ok", &reply.ok}, {"ip", &reply.ip}, {"error", &reply.error}}};
  return decodeJsonIgnoringUnknown(parser.release(), fields);
}

std::string companionPath() {
  // Without the executable's folder the launcher gets the bare name.
  return joinPath(programFolder().value_or(""), "Hotspot.exe");
}

std::string startHotspot(app& a, Error& error, Clock::duration limit, const std::string& companion) {
  std::shared_ptr<PipedProcess> process = startPipedProgram(companion, error);
  if (!process) {
    if (error.kind() == Error::Kind::notStarted) error = Error(std::string(notFound));
    return {};
  }

  std::string name = "Movinara-" + secret().substr(0, 6);
  std::string passphrase = secret().substr(0, 16);
  // Not checked: a companion that cannot take the request cannot answer it either.
  process->writeInput(jsonText(table({{"password", passphrase}, {"ssid", name}})) + "\n");

  // The reader owns the reply until it fulfils the promise, a slot that never blocks it. After a
  // timeout it ends by itself once the companion is killed and the output reaches its end.
  auto reply = std::make_shared<CompanionReply>();
  std::promise<bool> outcome;
  std::future<bool> answered = outcome.get_future();
  std::thread([process, reply, outcome = std::move(outcome)]() mutable {
    auto read = [&process](std::span<char> out, Error& readError) { return process->readOutput(out, readError); };
    outcome.set_value(readCompanionReply(read, *reply));
  }).detach();

  std::string reason;
  if (answered.wait_for(limit) == std::future_status::ready) {
    if (answered.get()) {
      if (reply->ok) {
        auto input = std::make_shared<CompanionInput>(process);
        auto waitable = std::make_shared<Companion>(process);
        std::uint64_t epoch = 0;
        {
          std::lock_guard lock(a.mu);
          a.hotspot = std::move(waitable);
          a.hotspotInput = std::move(input);
          a.ssid = std::move(name);
          a.password = std::move(passphrase);
          epoch = a.epoch;
          ++a.tasks;
        }
        // The companion ends by itself when its network is lost (Wi-Fi turned off, sleep, another
        // hosted network); that ends the share. After a stop its end changes nothing. The system
        // stays out of idle sleep for as long as the companion, and so the network, lives.
        std::thread([&a, process, epoch] {
          keepAwakeWhile([&process] { process->wait(); });
          a.stop(epoch, networkLost);
          a.taskEnded();
        }).detach();
        return reply->ip;
      }
      reason = reply->error;
    }
  }

  process->closeInput();
  process->kill();
  process->wait();
  error = Error(std::string(notStarted) + reason);
  return {};
}

} // namespace movinara
