#include "protocol.h"

#include "platform/json.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace movinara::companion {

namespace {

// The first line of the input, without its line feed; none when the input ends first or the line
// is longer than the limit. Bytes after the line feed are dropped: the program sends nothing more.
std::optional<std::string> readLine(const Reader& read) {
  std::string line;
  std::array<char, 512> buffer;
  for (;;) {
    std::size_t n = read(buffer);
    if (n == 0) return std::nullopt;
    auto end = std::find(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), '\n');
    line.append(buffer.begin(), end);
    if (line.size() > requestLimit) return std::nullopt;
    if (end != buffer.begin() + static_cast<std::ptrdiff_t>(n)) return line;
  }
}

// WPA2 takes a name of 1 to 32 bytes and a passphrase of 8 to 63 printable ASCII characters.
bool valid(const Credentials& c) {
  auto printable = [](char ch) { return ch >= 0x20 && ch <= 0x7e; };
  return !c.ssid.empty() && c.ssid.size() <= 32 && c.password.size() >= 8 && c.password.size() <= 63 &&
         std::all_of(c.password.begin(), c.password.end(), printable);
}

std::optional<Credentials> parseRequest(std::string_view line) {
  Credentials c;
  const std::array<JsonField, 2> fields{{{"password", &c.password}, {"ssid", &c.ssid}}};
  if (!decodeJson(line, fields) || !valid(c)) return std::nullopt;
  return c;
}

// Reads the input to its end.
void drain(const Reader& read) {
  std::array<char, 512> rest;
  while (read(rest) != 0) {
  }
}

// Holds the opened network until the input ends or the network is lost. The input is read on a
// thread of its own, since a read cannot be interrupted; it is left behind when the network is lost.
Ending hold(Network& network, const Reader& read, Clock::duration check) {
  struct Input {
    std::mutex m;
    std::condition_variable ended;
    bool done = false;
  };
  auto input = std::make_shared<Input>();
  std::thread reader([input, read] {
    drain(read);
    std::lock_guard lock(input->m);
    input->done = true;
    input->ended.notify_all();
  });

  Ending ending = Ending::inputEnded;
  for (;;) {
    {
      std::unique_lock lock(input->m);
      if (input->ended.wait_for(lock, check, [&] { return input->done; })) break;
    }
    if (!network.up()) {
      ending = Ending::networkLost;
      break;
    }
  }
  network.close();
  if (ending == Ending::inputEnded) reader.join();
  else reader.detach();
  return ending;
}

} // namespace

Ending serve(Network& network, const Reader& read, const Writer& write, Clock::duration limit, Clock::duration check) {
  Error error(std::string{invalidRequest});
  std::string ip;
  std::optional<std::string> line = readLine(read);
  if (auto credentials = line ? parseRequest(*line) : std::nullopt) {
    error = {};
    ip = network.open(*credentials, Clock::now() + limit, error);
  }
  write(jsonText(error ? table({{"error", error.message()}, {"ok", false}}) : table({{"ip", ip}, {"ok", true}})) +
        "\n");

  // The network stays up for as long as the program keeps our input open.
  if (!error) return hold(network, read, check);
  drain(read);
  return Ending::inputEnded;
}

} // namespace movinara::companion
