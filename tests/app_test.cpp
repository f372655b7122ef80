#include "app.h"
#include "support.h"

#include <array>
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace movinara {
namespace {

using namespace std::chrono_literals;
using test::Recorder;

TEST(Secret, GivesFortyEightFreshLowercaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string s = secret();
    ASSERT_EQ(s.size(), 48u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Stop, ReleasesEverythingOnceAndKeepsTheFirstMessage) {
  app a;
  Recorder recorder;
  a.mode = "receive";
  a.link = "http://10.0.0.1:5000/t/";
  a.listener = test::recordingClosable(recorder, "listener");
  a.hotspotInput = test::recordingClosable(recorder, "input");
  a.hotspot = test::recordingWaitable(recorder, "companion");
  a.cleanup = [&] { recorder.add("cleanup"); };

  a.stop("Paylaşım kapatıldı");
  ASSERT_TRUE(test::waitFor([&] { return recorder.snapshot().size() == 4; }));
  a.stop("Kapandı");
  std::this_thread::sleep_for(20ms);

  auto events = recorder.snapshot();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(events.begin(), events.begin() + 3)),
            (std::vector<std::string>{"cleanup", "close listener", "close input"}));
  EXPECT_EQ(events[3], "wait companion");
  EXPECT_TRUE(a.closed);
  EXPECT_EQ(a.status, "Paylaşım kapatıldı");
  // Nothing is cleared.
  EXPECT_EQ(a.mode, "receive");
  EXPECT_EQ(a.link, "http://10.0.0.1:5000/t/");
  EXPECT_NE(a.listener, nullptr);
  EXPECT_NE(a.hotspot, nullptr);
  EXPECT_TRUE(a.cleanup);
}

TEST(Stop, WithNoShareOnlyClosesTheState) {
  app a;
  a.stop("Kullanılmadığı için bağlantı kapandı");
  EXPECT_TRUE(a.closed);
  EXPECT_EQ(a.status, "Kullanılmadığı için bağlantı kapandı");
  EXPECT_EQ(a.mode, "");
}

TEST(Stop, ConcurrentCallersReleaseOnce) {
  app a;
  Recorder recorder;
  a.listener = test::recordingClosable(recorder, "listener");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&a, i] { a.stop("stop " + std::to_string(i)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(recorder.snapshot(), std::vector<std::string>{"close listener"});
}

TEST(SetError, FreesTheModeAndKeepsTheRest) {
  app a;
  a.mode = "join";
  a.link = "l";
  a.ssid = "s";
  a.setError(Error("Wi-Fi geçici ağ başlatılamadı. "));
  EXPECT_EQ(a.status, "Wi-Fi geçici ağ başlatılamadı. ");
  EXPECT_EQ(a.mode, "");
  EXPECT_FALSE(a.closed);
  EXPECT_EQ(a.link, "l");
  EXPECT_EQ(a.ssid, "s");
}

TEST(Complete, FollowsTheModeRules) {
  auto file = [](bool downloaded) {
    auto f = std::make_shared<item>();
    f->Downloaded = downloaded;
    return f;
  };
  struct Case {
    std::string mode;
    std::vector<bool> downloaded;
    std::int64_t expected;
    int results;
    std::int64_t active;
    bool complete;
  };
  const std::array cases{
      Case{"send", {}, 0, 0, 0, false},
      Case{"send", {true, true}, 0, 0, 0, true},
      Case{"send", {true, false}, 0, 0, 0, false},
      Case{"send", {true}, 0, 0, 1, false},
      Case{"receive", {}, 0, 0, 0, false},
      Case{"receive", {}, 2, 1, 0, false},
      Case{"receive", {}, 2, 2, 0, true},
      Case{"receive", {}, 2, 2, 1, false},
      Case{"receive", {false}, 1, 1, 0, true},
      Case{"join", {}, 0, 0, 0, false},
      Case{"", {}, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    app a;
    a.mode = c.mode;
    for (bool d : c.downloaded) a.files.push_back(file(d));
    a.expected = c.expected;
    for (int i = 0; i < c.results; ++i) a.results[std::to_string(i)] = "accepted";
    a.active = c.active;
    EXPECT_EQ(a.complete(), c.complete) << c.mode << " files " << c.downloaded.size() << " active " << c.active;
  }
}

TEST(Phase, NamesWhereTheShareStands) {
  struct Case {
    std::string mode;
    std::string link;
    bool failed;
    bool finished;
    bool closed;
    std::string phase;
  };
  const std::array cases{
      Case{"", "", false, false, false, "idle"},
      Case{"", "", true, false, false, "failed"},
      Case{"receive", "", false, false, false, "opening"},
      Case{"join", "http://10.0.0.2:8080/s/", false, false, false, "open"},
      Case{"send", "http://10.0.0.1:5000/t/", false, true, false, "closing"},
      Case{"send", "http://10.0.0.1:5000/t/", false, true, true, "closed"},
      Case{"", "", false, false, true, "closed"},
  };
  for (const auto& c : cases) {
    app a;
    a.mode = c.mode;
    a.link = c.link;
    a.failed = c.failed;
    a.finished = c.finished;
    a.closed = c.closed;
    EXPECT_EQ(a.phase(), c.phase) << c.mode << " " << c.link;
  }
  // Failing, then trying again.
  app a;
  ASSERT_EQ(a.claim("receive", "Geçici ağ hazırlanıyor…"), Claim::claimed);
  a.setError(Error("Wi-Fi geçici ağ başlatılamadı. "));
  EXPECT_EQ(a.phase(), "failed");
  ASSERT_EQ(a.claim("receive", "Geçici ağ hazırlanıyor…"), Claim::claimed);
  EXPECT_EQ(a.phase(), "opening");
  a.taskEnded();
  a.taskEnded();
}

// A state whose clock the test moves by hand, and whose timers run only while the test runs them.
struct IdleFixture : ::testing::Test {
  app a;
  asio::io_context io;
  Clock::time_point start = Clock::time_point() + 1000h;
  std::atomic<Clock::duration::rep> elapsed{0};
  IdleFixture() {
    a.last = start;
    a.now = [this] { return start + Clock::duration(elapsed.load()); };
    a.executor = io.get_executor();
  }
  void at(Clock::duration d) { elapsed = d.count(); }
  bool closed() {
    std::lock_guard lock(a.mu);
    return a.closed;
  }
  // Runs the state's timers for that long.
  void run(Clock::duration d) {
    io.restart();
    io.run_for(d);
  }
  // Runs the state's timers until the share is closed; false if it is not within the limit.
  bool runUntilClosed(Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (!closed()) {
      if (Clock::now() > end) return false;
      run(5ms);
    }
    return true;
  }
};

TEST_F(IdleFixture, StopsOnlyAfterMoreThanThreeHundredSeconds) {
  at(300s);
  checkIdle(a);
  EXPECT_FALSE(a.closed);
  at(300s + 1ns);
  checkIdle(a);
  EXPECT_TRUE(a.closed);
  EXPECT_EQ(a.status, "Kullanılmadığı için bağlantı kapandı");
}

TEST_F(IdleFixture, NeverStopsWhileATransferRuns) {
  a.active = 1;
  at(100000s);
  checkIdle(a);
  EXPECT_FALSE(a.closed);
}

TEST_F(IdleFixture, LeavesAnEarlierStopAlone) {
  a.stop("Tamamlandı · geçici bağlantı kapandı");
  at(400s);
  checkIdle(a);
  EXPECT_EQ(a.status, "Tamamlandı · geçici bağlantı kapandı");
}

TEST_F(IdleFixture, WatchdogFirstLooksOnePeriodAfterItStarts) {
  at(301s);
  watchdog(a, 1500ms);
  run(100ms);
  EXPECT_FALSE(closed());
  EXPECT_TRUE(runUntilClosed(5s));
}

TEST_F(IdleFixture, WatchdogKeepsLookingUntilTheShareIsIdle) {
  watchdog(a, 10ms);
  run(100ms);
  EXPECT_FALSE(closed());
  at(310s);
  EXPECT_TRUE(runUntilClosed(5s));
  EXPECT_EQ(a.status, "Kullanılmadığı için bağlantı kapandı");
}

TEST_F(IdleFixture, WatchdogRacingAStopReleasesTheShareOnce) {
  Recorder recorder;
  a.listener = test::recordingClosable(recorder, "listener");
  a.hotspotInput = test::recordingClosable(recorder, "input");
  at(301s);
  watchdog(a, 1ms);
  {
    std::jthread dog([this] { io.run(); });
    struct StopDog {
      asio::io_context& io;
      ~StopDog() { io.stop(); }
    } stopDog{io};
    std::jthread stopper([this] {
      std::this_thread::sleep_for(1ms);
      a.stop("Paylaşım kapatıldı");
    });
    ASSERT_TRUE(test::waitFor([this] { return closed(); }, 5s));
  }
  EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"close listener", "close input"}));
  EXPECT_TRUE(a.status == "Paylaşım kapatıldı" || a.status == "Kullanılmadığı için bağlantı kapandı") << a.status;
}

} // namespace
} // namespace movinara
