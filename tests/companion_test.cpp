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
  bool up() override {
    std::lock_guard lock(m_);
    ++checks_;
    return !lost_;
  }
  void close() override {
    std::lock_guard lock(m_);
    events_.push_back("close");
  }
  void failWith(std::string reason) { failure_ = std::move(reason); }
  void lose() {
    std::lock_guard lock(m_);
    lost_ = true;
  }
  int checks() {
    std::lock_guard lock(m_);
    return checks_;
  }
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
  bool lost_ = false;
  int checks_ = 0;
};

// serve() on a thread of its own, with what it writes collected. The input outlives the test:
// serve may leave a reader waiting on it.
class Companion : public ::testing::Test {
protected:
  ~Companion() override {
    input->end();
    if (server.joinable()) server.join();
  }
  void start(Clock::duration limit = openLimit, Clock::duration check = checkInterval) {
    server = std::thread([this, limit, check] {
      ending = serve(
          network, [in = input](std::span<char> out) { return in->read(out); },
          [this](std::string_view bytes) {
            std::lock_guard lock(m);
            output += bytes;
          },
          limit, check);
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
    input->end();
    server.join();
  }

  std::shared_ptr<Input> input = std::make_shared<Input>();
  FakeNetwork network;
  std::thread server;
  std::atomic<bool> served = false;
  Ending ending = Ending::networkLost;
  std::mutex m;
  std::string output;
};

TEST_F(Companion, OpensRepliesHoldsAndClosesAtTheEndOfInput) {
  auto before = Clock::now();
  start(10s);
  // The line may arrive in pieces.
  input->send(request.substr(0, 20));
  input->send(request.substr(20));
  ASSERT_TRUE(replied());
  auto after = Clock::now();
  EXPECT_EQ(written(), "{\"ip\":\"192.168.137.1\",\"ok\":true}\n");
  EXPECT_GE(network.deadline(), before + 10s);
  EXPECT_LE(network.deadline(), after + 10s);

  // More input, or none for a while, keeps the network up.
  input->send("ignored\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(served);
  EXPECT_EQ(network.events(), std::vector<std::string>{"open Movinara-abc123 0123456789abcdef"});

  finish();
  EXPECT_EQ(ending, Ending::inputEnded);
  EXPECT_EQ(network.events(), (std::vector<std::string>{"open Movinara-abc123 0123456789abcdef", "close"}));
  EXPECT_EQ(written(), "{\"ip\":\"192.168.137.1\",\"ok\":true}\n") << "nothing more is written";
}

TEST_F(Companion, ChecksTheHeldNetworkAndEndsWhenItIsLostWithoutWaitingForTheInput) {
  start(10s, 5ms);
  input->send(request);
  ASSERT_TRUE(replied());
  ASSERT_TRUE(test::waitFor([&] { return network.checks() >= 3; })) << "checked again and again while it is up";
  EXPECT_FALSE(served);

  network.lose();
  ASSERT_TRUE(test::waitFor([&] { return served.load(); })) << "the input is still open";
  server.join();
  EXPECT_EQ(ending, Ending::networkLost);
  EXPECT_EQ(network.events(), (std::vector<std::string>{"open Movinara-abc123 0123456789abcdef", "close"}));
  EXPECT_EQ(written(), "{\"ip\":\"192.168.137.1\",\"ok\":true}\n") << "nothing more is written";
  int checks = network.checks();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(network.checks(), checks) << "a closed network is not checked";
}

TEST_F(Companion, ReportsAFailedOpenAndEndsAtTheEndOfInputWithoutClosing) {
  network.failWith("Bu Windows sürümü Wi-Fi Direct erişim noktasını desteklemiyor. \"Windows 10\" gerekir.");
  start(openLimit, 1ms);
  input->send(request);
  ASSERT_TRUE(replied());
  EXPECT_EQ(written(), "{\"error\":\"Bu Windows sürümü Wi-Fi Direct erişim noktasını desteklemiyor. \\\"Windows 10\\\" "
                       "gerekir.\",\"ok\":false}\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(served) << "the end of input is awaited after a failure too";
  finish();
  EXPECT_EQ(ending, Ending::inputEnded);
  EXPECT_EQ(network.events(), std::vector<std::string>{"open Movinara-abc123 0123456789abcdef"});
  EXPECT_EQ(network.checks(), 0) << "a network that did not open is not checked";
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
    EXPECT_EQ(serve(
                  net, [&](std::span<char> o) { return in.read(o); }, [&](std::string_view b) { out += b; }),
              Ending::inputEnded);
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
