#include "share/state.h"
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

// A task that does nothing, for claims that only the state should see.
asio::awaitable<void> nothing(std::shared_ptr<Share>) { co_return; }

// A share that holds what a hosted share holds, each recording what is done to it.
std::shared_ptr<Share> holdingShare(app& a, Recorder& recorder) {
  EXPECT_EQ(a.claim(Mode::receive, "Geçici ağ hazırlanıyor…", nothing), Claim::claimed);
  auto share = a.share();
  EXPECT_TRUE(share->holdCompanion(test::recordingClosable(recorder, "input"),
                                   test::recordingWaitable(recorder, "companion"), "Movinara-abcdef",
                                   "0123456789abcdef"));
  EXPECT_TRUE(share->publish(test::recordingClosable(recorder, "listener"), "http://10.0.0.1:5000/t/",
                             "Hazır · telefonla QR kodunu okutun"));
  share->holdCleanup([&recorder] { recorder.add("cleanup"); });
  return share;
}

TEST(Stop, ReleasesEverythingOnceAndKeepsTheFirstMessage) {
  app a;
  test::Workers workers;
  a.executors = workers.executors();
  Recorder recorder;
  auto share = holdingShare(a, recorder);

  a.stop("Paylaşım kapatıldı");
  ASSERT_TRUE(test::waitFor([&] { return recorder.snapshot().size() == 4; }));
  a.stop("Kapandı");
  std::this_thread::sleep_for(20ms);

  auto events = recorder.snapshot();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(events.begin(), events.begin() + 3)),
            (std::vector<std::string>{"cleanup", "close listener", "close input"}));
  EXPECT_EQ(events[3], "wait companion");
  auto view = share->view();
  EXPECT_TRUE(view.closed);
  EXPECT_EQ(view.status, "Paylaşım kapatıldı");
  // Nothing is cleared.
  EXPECT_EQ(view.mode, Mode::receive);
  EXPECT_EQ(view.link, "http://10.0.0.1:5000/t/");
  EXPECT_NE(view.listener, nullptr);
  EXPECT_NE(view.hotspot, nullptr);
  EXPECT_TRUE(view.cleanup);
  // Its tasks are cancelled, and the waiting for the companion is one of them.
  EXPECT_TRUE(share->tasks().cancelled());
  share->tasks().join();
}

TEST(Stop, WithNoShareOnlyClosesTheState) {
  app a;
  a.stop("Kullanılmadığı için bağlantı kapandı");
  auto view = a.share()->view();
  EXPECT_TRUE(view.closed);
  EXPECT_EQ(view.status, "Kullanılmadığı için bağlantı kapandı");
  EXPECT_EQ(view.mode, Mode::none);
}

TEST(Stop, ConcurrentCallersReleaseOnce) {
  app a;
  test::Workers workers;
  a.executors = workers.executors();
  Recorder recorder;
  ASSERT_TRUE(a.share()->publish(test::recordingClosable(recorder, "listener"), "l", ""));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&a, i] { a.stop("stop " + std::to_string(i)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(recorder.snapshot(), std::vector<std::string>{"close listener"});
}

TEST(SetError, FreesTheModeAndKeepsTheRest) {
  app a;
  test::Workers workers;
  a.executors = workers.executors();
  ASSERT_EQ(a.claim(Mode::join, "Telefonun ağına bağlanılıyor…", nothing), Claim::claimed);
  auto share = a.share();
  share->publishLink("l", "Bağlandı · aktarım sayfasını açın");
  ASSERT_TRUE(share->holdCompanion(nullptr, nullptr, "s", ""));
  share->setError(Error("Wi-Fi geçici ağ başlatılamadı. "));
  auto view = share->view();
  EXPECT_EQ(view.status, "Wi-Fi geçici ağ başlatılamadı. ");
  EXPECT_EQ(view.mode, Mode::none);
  EXPECT_FALSE(view.closed);
  EXPECT_EQ(view.link, "l");
  EXPECT_EQ(view.ssid, "s");
  // The mode is free again.
  EXPECT_EQ(a.claim(Mode::receive, "Geçici ağ hazırlanıyor…", nothing), Claim::claimed);
}

TEST(Complete, FollowsTheModeRules) {
  auto file = [](bool downloaded) {
    auto f = std::make_shared<item>();
    f->Downloaded = downloaded;
    return f;
  };
  struct Case {
    Mode mode;
    std::vector<bool> downloaded;
    std::int64_t expected;
    int results;
    std::int64_t active;
    bool complete;
  };
  const std::array cases{
      Case{Mode::send, {}, 0, 0, 0, false},
      Case{Mode::send, {true, true}, 0, 0, 0, true},
      Case{Mode::send, {true, false}, 0, 0, 0, false},
      Case{Mode::send, {true}, 0, 0, 1, false},
      Case{Mode::receive, {}, 0, 0, 0, false},
      Case{Mode::receive, {}, 2, 1, 0, false},
      Case{Mode::receive, {}, 2, 2, 0, true},
      Case{Mode::receive, {}, 2, 2, 1, false},
      Case{Mode::receive, {false}, 1, 1, 0, true},
      Case{Mode::join, {}, 0, 0, 0, false},
      Case{Mode::none, {}, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    ShareState s;
    s.mode = c.mode;
    for (bool d : c.downloaded) s.files.push_back(file(d));
    s.expected = c.expected;
    for (int i = 0; i < c.results; ++i) s.results[std::to_string(i)] = "accepted";
    s.active = c.active;
    EXPECT_EQ(s.complete(), c.complete) << modeName(c.mode) << " files " << c.downloaded.size() << " active "
                                        << c.active;
  }
}

TEST(Phase, NamesWhereTheShareStands) {
  struct Case {
    Mode mode;
    std::string link;
    bool failed;
    bool finished;
    bool closed;
    std::string phase;
  };
  const std::array cases{
      Case{Mode::none, "", false, false, false, "idle"},
      Case{Mode::none, "", true, false, false, "failed"},
      Case{Mode::receive, "", false, false, false, "opening"},
      Case{Mode::join, "http://10.0.0.2:8080/s/", false, false, false, "open"},
      Case{Mode::send, "http://10.0.0.1:5000/t/", false, true, false, "closing"},
      Case{Mode::send, "http://10.0.0.1:5000/t/", false, true, true, "closed"},
      Case{Mode::none, "", false, false, true, "closed"},
  };
  for (const auto& c : cases) {
    ShareState s;
    s.mode = c.mode;
    s.link = c.link;
    s.failed = c.failed;
    s.finished = c.finished;
    s.closed = c.closed;
    EXPECT_EQ(phaseName(s.phase()), c.phase) << modeName(c.mode) << " " << c.link;
  }
  // Failing, then trying again.
  app a;
  test::Workers workers;
  a.executors = workers.executors();
  ASSERT_EQ(a.claim(Mode::receive, "Geçici ağ hazırlanıyor…", nothing), Claim::claimed);
  a.share()->setError(Error("Wi-Fi geçici ağ başlatılamadı. "));
  EXPECT_EQ(a.share()->view().phase(), Phase::failed);
  ASSERT_EQ(a.claim(Mode::receive, "Geçici ağ hazırlanıyor…", nothing), Claim::claimed);
  EXPECT_EQ(a.share()->view().phase(), Phase::opening);
}

// A state whose clock the test moves by hand, and whose timers run only while the test runs them.
struct IdleFixture : ::testing::Test {
  app a;
  asio::io_context io;
  Clock::time_point start = Clock::time_point() + 1000h;
  std::atomic<Clock::duration::rep> elapsed{0};
  IdleFixture() {
    a.now = [this] { return start + Clock::duration(elapsed.load()); };
    a.executors.io = io.get_executor();
    a.begin(start);
  }
  void at(Clock::duration d) { elapsed = d.count(); }
  bool closed() { return a.share()->closed(); }
  std::string status() { return a.share()->view().status; }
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
  EXPECT_FALSE(closed());
  at(300s + 1ns);
  checkIdle(a);
  EXPECT_TRUE(closed());
  EXPECT_EQ(status(), "Kullanılmadığı için bağlantı kapandı");
}

TEST_F(IdleFixture, NeverStopsWhileATransferRuns) {
  ASSERT_EQ(a.claim(Mode::receive, "Geçici ağ hazırlanıyor…", nothing), Claim::claimed);
  ASSERT_TRUE(a.share()->admitUpload(1, "batch-0001"));
  EXPECT_EQ(a.share()->view().active, 1);
  at(100000s);
  checkIdle(a);
  EXPECT_FALSE(closed());
}

TEST_F(IdleFixture, LeavesAnEarlierStopAlone) {
  a.stop("Tamamlandı · geçici bağlantı kapandı");
  at(400s);
  checkIdle(a);
  EXPECT_EQ(status(), "Tamamlandı · geçici bağlantı kapandı");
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
  EXPECT_EQ(status(), "Kullanılmadığı için bağlantı kapandı");
}

TEST_F(IdleFixture, WatchdogRacingAStopReleasesTheShareOnce) {
  Recorder recorder;
  ASSERT_TRUE(a.share()->publish(test::recordingClosable(recorder, "listener"), "l", ""));
  ASSERT_TRUE(a.share()->holdCompanion(test::recordingClosable(recorder, "input"), nullptr, "", ""));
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
  const std::string text = status();
  EXPECT_TRUE(text == "Paylaşım kapatıldı" || text == "Kullanılmadığı için bağlantı kapandı") << text;
}

} // namespace
} // namespace movinara
