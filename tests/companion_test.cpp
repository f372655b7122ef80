// The companion's protocol loop against a fake network: one request line in, one reply line out,
// the network held until the input ends.

#include "protocol.h"
#include "support.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

namespace movinara::companion {
namespace {

using namespace std::chrono_literals;

const std::string request = R"({"password":"0123456789abcdef","ssid":"Movinara-abc123"})"
                            "\n";

// Standard input as the test feeds it: reads block until a chunk arrives or the input ends.
class Input {
public:
  void send(std::string chunk) {
    std::lock_guard lock(m_);
    chunks_.push_back(std::move(chunk));
    cv_.notify_all();
  }
  void end() {
    std::lock_guard lock(m_);
    ended_ = true;
    cv_.notify_all();
  }
  std::size_t read(std::span<char> out) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !chunks_.empty() || ended_; });
    if (chunks_.empty()) return 0;
    std::string& chunk = chunks_.front();
    std::size_t n = std::min(out.size(), chunk.size());
    std::copy_n(chunk.begin(), n, out.begin());
    chunk.erase(0, n);
    if (chunk.empty()) chunks_.pop_front();
    return n;
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool ended_ = false;
};

class FakeNetwork final : public Network {
public:
  std::string open(const Credentials& c, Clock::time_point until, Error& error) override {
    std::lock_guard lock(m_);
    events_.push_back("open " + c.ssid + " " + c.password);
    deadline_ = until;
    if (!failure_.empty()) error = Error(failure_);
    return failure_.empty() ? "192.168.137.1" : "";
  }
  void close() override {
    std::lock_guard lock(m_);
    events_.push_back("close");
  }
  void failWith(std::string reason) { failure_ = std::move(reason); }
  std::vector<std::string> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  Clock::time_point deadline() {
    std::lock_guard lock(m_);
    return deadline_;
  }

private:
  std::mutex m_;
  std::vector<std::string> events_;
  Clock::time_point deadline_{};
  std::string failure_;
};

// serve() on a thread of its own, with what it writes collected.
class Companion : public ::testing::Test {
protected:
  ~Companion() override {
    input.end();
    if (server.joinable()) server.join();
  }
  void start(Clock::duration limit = openLimit) {
    server = std::thread([this, limit] {
      serve(
          network, [this](std::span<char> out) { return input.read(out); },
          [this](std::string_view bytes) {
            std::lock_guard lock(m);
            output += bytes;
          },
          limit);
      served = true;
    });
  }
  std::string written() {
    std::lock_guard lock(m);
    return output;
  }
  bool replied() {
    return test::waitFor([&] { return !written().empty(); });
  }
  // Ends the input and waits for serve() to return.
  void finish() {
    input.end();
    server.join();
  }

  Input input;
  FakeNetwork network;
  std::thread server;
  std::atomic<bool> served = false;
  std::mutex m;
  std::string output;
};

TEST_F(Companion, OpensRepliesHoldsAndClosesAtTheEndOfInput) {
  auto before = Clock::now();
  start(10s);
  // The line may arrive in pieces.
  input.send(request.substr(0, 20));
  input.send(request.substr(20));
  ASSERT_TRUE(replied());
  auto after = Clock::now();
  EXPECT_EQ(written(), "{\"ip\":\"192.168.137.1\",\"ok\":true}\n");
  EXPECT_GE(network.deadline(), before + 10s);
  EXPECT_LE(network.deadline(), after + 10s);

  // More input, or none for a while, keeps the network up.
  input.send("ignored\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(served);
  EXPECT_EQ(network.events(), std::vector<std::string>{"open Movinara-abc123 0123456789abcdef"});

  finish();
  EXPECT_EQ(network.events(), (std::vector<std::string>{"open Movinara-abc123 0123456789abcdef", "close"}));
  EXPECT_EQ(written(), "{\"ip\":\"192.168.137.1\",\"ok\":true}\n") << "nothing more is written";
}

TEST_F(Companion, ReportsAFailedOpenAndEndsAtTheEndOfInputWithoutClosing) {
  network.failWith("Bu Windows sürümü Wi-Fi Direct erişim noktasını desteklemiyor. \"Windows 10\" gerekir.");
  start();
  input.send(request);
  ASSERT_TRUE(replied());
  EXPECT_EQ(written(), "{\"error\":\"Bu Windows sürümü Wi-Fi Direct erişim noktasını desteklemiyor. \\\"Windows 10\\\" "
                       "gerekir.\",\"ok\":false}\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(served) << "the end of input is awaited after a failure too";
  finish();
  EXPECT_EQ(network.events(), std::vector<std::string>{"open Movinara-abc123 0123456789abcdef"});
}

TEST(CompanionRequest, TakesNetworkNamesAndPassphrasesWithinWpa2Limits) {
  const std::array cases{
      std::pair{R"({"password":"12345678","ssid":")" + std::string(32, 'n') +
                    R"("})"
                    "\n",
                "open " + std::string(32, 'n') + " 12345678"},
      std::pair{R"({"password":")" + std::string(63, '~') +
                    R"(","ssid":"a"})"
                    "\n",
                "open a " + std::string(63, '~')},
      std::pair{std::string(R"({"SSID":"b","Password":"pass word"})"
                            "\r\n"),
                std::string("open b pass word")},
  };
  for (const auto& [line, opened] : cases) {
    SCOPED_TRACE(line);
    Input in;
    FakeNetwork net;
    std::string out;
    in.send(line);
    in.end();
    serve(
        net, [&](std::span<char> o) { return in.read(o); }, [&](std::string_view b) { out += b; });
    EXPECT_EQ(out, "{\"ip\":\"192.168.137.1\",\"ok\":true}\n");
    EXPECT_EQ(net.events(), (std::vector<std::string>{opened, "close"}));
  }
}

TEST(CompanionRequest, RefusesAnythingButOneValidRequestLineWithoutOpening) {
  const std::array<std::string, 12> inputs{
      "",
      R"({"password":"0123456789abcdef","ssid":"Movinara-abc123"})",
      "not json\n",
      R"({"password":"0123456789abcdef"})"
      "\n",
      R"({"password":"0123456789abcdef","ssid":"Movinara-abc123","band":"a"})"
      "\n",
      R"({"password":12345678,"ssid":"Movinara-abc123"})"
      "\n",
      R"({"password":"1234567","ssid":"Movinara-abc123"})"
      "\n",
      R"({"password":")" + std::string(64, 'p') +
          R"(","ssid":"Movinara-abc123"})"
          "\n",
      R"({"password":"şifre12345","ssid":"Movinara-abc123"})"
      "\n",
      R"({"password":"tab\there12","ssid":"Movinara-abc123"})"
      "\n",
      R"({"password":"0123456789abcdef","ssid":")" + std::string(33, 's') +
          R"("})"
          "\n",
      R"({"password":"0123456789abcdef","ssid":")" + std::string(requestLimit, 's') +
          R"("})"
          "\n",
  };
  for (const auto& text : inputs) {
    SCOPED_TRACE(text.substr(0, 80));
    Input in;
    FakeNetwork net;
    std::string out;
    in.send(text);
    in.end();
    serve(
        net, [&](std::span<char> o) { return in.read(o); }, [&](std::string_view b) { out += b; });
    EXPECT_EQ(out, "{\"error\":\"Geçersiz istek.\",\"ok\":false}\n");
    EXPECT_TRUE(net.events().empty());
  }
}

} // namespace
} // namespace movinara::companion
