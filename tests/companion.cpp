// Stands in for the hotspot companion "Hotspot.exe" in tests, steered by its environment:
//
//   MOVINARA_COMPANION_ACTION  "reply": write the reply once the request line (up to its line
//                              feed) has arrived; "silent": never write; anything else, or unset:
//                              write the reply, if any, and end at once without reading.
//   MOVINARA_COMPANION_REPLY   a file whose bytes are the reply, written as they are.
//   MOVINARA_COMPANION_DELAY   milliseconds to wait between the request line and the reply.
//   MOVINARA_COMPANION_RECORD  a file written when standard input reaches its end: the moment
//                              (milliseconds since 1970), a line feed, the number of arguments, a
//                              line feed, then every byte that arrived on standard input.
//   MOVINARA_COMPANION_BEAT    a file that gets one byte at the start and then every 10 ms. A
//                              companion with a beat file ignores the end of its input and runs
//                              until it is killed.
//   MOVINARA_COMPANION_LOSE    milliseconds after the reply at which the network is lost: the
//                              companion then ends by itself with status 1, as the real one does.
//   MOVINARA_COMPANION_LINGER  milliseconds to take, once its input has ended, before writing the
//                              record and ending (closing the network takes a while).
//
// Nothing but the reply goes to standard output.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

using namespace std::chrono_literals;

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void beat(const std::string& path) { std::ofstream(path, std::ios::binary | std::ios::app) << '.'; }

void writeReply(const std::string& replyFile) {
  if (replyFile.empty()) return;
  std::string reply = readFile(replyFile);
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fflush(stdout);
}

// Written under another name first, so that a reader never sees half a record.
void writeRecord(const std::string& path, int arguments, const std::string& received) {
  auto moment =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  {
    std::ofstream out(path + ".part", std::ios::binary);
    out << moment.count() << '\n' << arguments << '\n' << received;
  }
  std::filesystem::rename(path + ".part", path);
}

} // namespace

int main(int argc, char**) {
#ifdef _WIN32
  // Bytes pass unchanged: a carriage return in the request must show in the record.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const std::string action = variable("MOVINARA_COMPANION_ACTION");
  const std::string replyFile = variable("MOVINARA_COMPANION_REPLY");
  const std::string delay = variable("MOVINARA_COMPANION_DELAY");
  const std::string record = variable("MOVINARA_COMPANION_RECORD");
  const std::string beatFile = variable("MOVINARA_COMPANION_BEAT");
  const std::string lose = variable("MOVINARA_COMPANION_LOSE");
  const std::string linger = variable("MOVINARA_COMPANION_LINGER");

  if (!beatFile.empty()) beat(beatFile);
  if (action != "reply" && action != "silent") {
    writeReply(replyFile);
    return 3;
  }
  if (!beatFile.empty()) {
    std::thread([beatFile] {
      for (;;) {
        std::this_thread::sleep_for(10ms);
        beat(beatFile);
      }
    }).detach();
  }

  // Unbuffered, one byte at a time: the reply must not wait for more input than the line.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  std::string received;
  bool replied = action != "reply";
  for (int c; (c = std::getchar()) != EOF;) {
    received += static_cast<char>(c);
    if (!replied && c == '\n') {
      if (!delay.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(delay)));
      writeReply(replyFile);
      replied = true;
      if (!lose.empty()) {
        std::thread([lose] {
          std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(lose)));
          std::_Exit(1);
        }).detach();
      }
    }
  }
  if (!linger.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(linger)));
  if (!record.empty()) writeRecord(record, argc - 1, received);
  if (!beatFile.empty()) {
    for (;;) std::this_thread::sleep_for(1h);
  }
  return 0;
}
