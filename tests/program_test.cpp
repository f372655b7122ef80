#include "files.h"
#include "processes.h"
#include "support.h"
#include "system.h"

#include <cstdio>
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
  std::shared_ptr<PipedProcess> process = startPipedProgram(program, error);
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

  // The firewall as the program reads it: nothing to do here; under wine, whose firewall
  // interfaces are partial, a decision or "unknown".
  auto firewall = test::request(host, http::verb::get, prefix + "firewall");
  EXPECT_EQ(firewall.result_int(), 200);
  std::vector<std::string> decisions{"none"};
  if (isWindows) decisions = {"unknown", "allowed", "blocked"};
  bool known = false;
  for (const auto& decision : decisions) known = known || firewall.body() == "{\"firewall\":\"" + decision + "\"}\n";
  EXPECT_TRUE(known) << firewall.body();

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

// Started from a terminal where no browser opens, the program names its page on standard error.
TEST(Program, WithoutABrowserWritesItsAddressToStandardError) {
  if (isWindows) GTEST_SKIP() << "the Windows program has no console";
  auto folder = programFolder();
  ASSERT_TRUE(folder);
  const std::string program = joinPath(*folder, "movinara-dora");
  const fs::path dir = fs::temp_directory_path() / ("movinara-nobrowser-" + secret().substr(0, 8));
  fs::create_directories(dir / "failing");
  {
    std::ofstream opener(dir / "failing" / "xdg-open");
    opener << "#!/bin/sh\nexit 3\n";
  }
  fs::permissions(dir / "failing" / "xdg-open", fs::perms::owner_all);
  // No xdg-open on the search path at all, and one that fails.
  for (const fs::path& path : {dir / "empty", dir / "failing"}) {
    SCOPED_TRACE(path.string());
    const fs::path errors = dir / "stderr";
    fs::remove(errors);
    Error error;
    // The shell becomes the program, with its standard error in a file.
    std::shared_ptr<PipedProcess> process = startPipedProgram("/bin/sh", error);
    ASSERT_TRUE(process) << error.message();
    process->writeInput("exec env -u MOVINARA_TEST_ADDRESS_FILE PATH='" + path.string() + "' '" + program + "' 2>'" +
                        errors.string() + "'\n");
    std::string text;
    EXPECT_TRUE(test::waitFor(
        [&] {
          text = fs::exists(errors) ? test::readFile(errors) : "";
          return text.ends_with("\n");
        },
        30s));
    std::smatch match;
    EXPECT_TRUE(std::regex_match(text, match,
                                 std::regex("Tarayıcı açılamadı\\. Denetim sayfası: "
                                            R"(http://(127\.0\.0\.1:[0-9]+)(/[0-9a-f]{48}/)\n)")))
        << text;
    if (match.size() == 3) {
      // The line names the page of this program: its stop ends it.
      const std::string host = match[1], prefix = match[2];
      auto stop = test::request(host, http::verb::post, prefix + "stop", {{"Origin", "http://" + host}});
      EXPECT_EQ(stop.body(), "{\"ok\":true}\n");
      EXPECT_EQ(process->wait(), 0);
    } else {
      process->kill();
      process->wait();
    }
  }
  fs::remove_all(dir);
}

TEST(Program, StartedProgramsInheritNoSocketsOrFiles) {
  if (isWindows) GTEST_SKIP() << "handles are not inherited there unless asked for";
  test::TestServer server(ServerSettings{}, [](Exchange&) -> asio::awaitable<void> { co_return; });
  test::Sandbox sandbox;
  const std::string listing = joinPath(sandbox.path(), "fds");
  // A file opened without being marked close-on-exec, like descriptors handed down to the tests.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> inheritable(std::fopen(joinPath(sandbox.path(), "open").c_str(), "w"),
                                                              &std::fclose);
  ASSERT_TRUE(inheritable);
  Error error;
  // The child asks the system about each descriptor above the standard three; it opens nothing while it
  // does so. (Listing /proc/<pid>/fd from a second process would catch the dynamic loader of that
  // process with a library open, and names another process when the tests run in a process namespace
  // of their own.)
  const std::string probe = "import os, sys\n"
                            "def is_open(fd):\n"
                            "    try:\n"
                            "        os.fstat(fd)\n"
                            "        return True\n"
                            "    except OSError:\n"
                            "        return False\n"
                            "open_fds = [str(fd) for fd in range(3, 4096) if is_open(fd)]\n"
                            "with open(sys.argv[1], 'w') as out:\n"
                            "    out.write(' '.join(open_fds))\n";
  auto child = startProgram("python3", {"-c", probe, listing}, error);
  ASSERT_TRUE(child) << error.message();
  EXPECT_EQ(child->wait(), 0);
  std::string fds = test::readFile(test::fromUtf8(listing));
  EXPECT_EQ(fds, "") << "open in the child: " << fds;
}

} // namespace
} // namespace movinara
