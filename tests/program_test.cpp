#include "network.h"
#include "support.h"

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

namespace movinara {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The real program, started as a process, with its address written to a file.
TEST(Program, PublishesItsAddressAnswersStatusAndEndsAfterStop) {
  auto folder = programFolder();
  ASSERT_TRUE(folder);
  const std::string program = joinPath(*folder, std::string("movinara-dora") + std::string(programSuffix));
  const fs::path addressFile = fs::temp_directory_path() / ("movinara-address-" + secret().substr(0, 8));
  {
    // An older file is emptied, not appended to.
    std::ofstream old(addressFile);
    old << "stale content that is longer than any address of the program\n";
  }
  setEnvironment("MOVINARA_TEST_ADDRESS_FILE", addressFile.string());
  Error error;
  PipedStartFailure failure = PipedStartFailure::none;
  std::shared_ptr<PipedProcess> process = startPipedProgram(program, failure, error);
  ASSERT_TRUE(process) << error.message();
  bool ended = false;
  // A program left running would outlive the test run and hold its output open.
  std::shared_ptr<void> reaper(nullptr, [&](void*) {
    if (ended) return;
    process->kill();
    process->wait();
  });

  std::string address;
  ASSERT_TRUE(test::waitFor(
      [&] {
        address = test::readFile(addressFile);
        return address.starts_with("http://");
      },
      30s));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(address, match, std::regex(R"(http://(127\.0\.0\.1:[0-9]+)(/[0-9a-f]{48}/))")))
      << address;
  if (!isWindows) {
    EXPECT_EQ(fs::status(addressFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::string host = match[1], prefix = match[2];

  auto status = test::request(host, http::verb::get, prefix + "status");
  const std::string folderPath = joinPath(joinPath(homeFolder().value_or(""), "Downloads"), "Movinara");
  std::string escaped;
  for (char c : folderPath) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_EQ(status.body(),
            R"({"closed":false,"files":[],"finished":false,"folder":")" + escaped +
                R"(","password":"","ssid":"","status":"QR ile internetsiz paylaşın","url":"","windows":true})"
                "\n");

  auto start = Clock::now();
  auto stop = test::request(host, http::verb::post, prefix + "stop", {{"Origin", "http://" + host}});
  EXPECT_EQ(stop.body(), "{\"ok\":true}\n");
  EXPECT_EQ(process->wait(), 0);
  ended = true;
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 10s);
  fs::remove(addressFile);
}

TEST(Program, StartedProgramsInheritNoSocketsOrFiles) {
  if (isWindows) GTEST_SKIP() << "handles are not inherited there unless asked for";
  test::TestServer server(ServerSettings{}, [](Exchange&) -> asio::awaitable<void> { co_return; });
  test::Sandbox sandbox;
  const std::string listing = joinPath(sandbox.path(), "fds");
  Error error;
  // ls replaces the shell once its output is in place; the folder it reads is its own descriptor 3.
  // (Listing the shell from a pipeline would race with the shell's own pipe.)
  auto child = startProgram("sh", {"-c", "exec ls /proc/self/fd > '" + listing + "'"}, error);
  ASSERT_TRUE(child) << error.message();
  EXPECT_EQ(child->wait(), 0);
  std::string fds = test::readFile(test::fromUtf8(listing));
  EXPECT_EQ(fds, "0\n1\n2\n3\n") << fds;
}

} // namespace
} // namespace movinara
