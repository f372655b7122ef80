// The POSIX platform layer where it meets the kernel's signals.

#include "platform/files.h"
#include "platform/system.h"
#include "support.h"

#include <csignal>
#include <fstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace movinara {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(SendFileTo, AReaderThatHasGoneAwayEndsTheCopyButNotTheProcess) {
  // SIGPIPE ignored, as in the program.
  setUpProcess();
  test::Sandbox sandbox;
  const std::string path = sandbox.path() + "/big.bin";
  std::ofstream(path, std::ios::binary) << std::string(4 * 1024 * 1024, 'p');
  Error error;
  File file = openForReading(path, error);
  ASSERT_TRUE(file.isOpen()) << error.message();

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  for (int round = 0; round < 5; ++round) {
    asio::ip::tcp::socket writer(io);
    writer.connect(acceptor.local_endpoint());
    writer.non_blocking(true);
    // The reader closes as a browser that refuses a download: cleanly, having read everything.
    acceptor.accept().close();
    std::this_thread::sleep_for(20ms);
    // The first piece goes out and is answered with a reset; the kernel reports that piece as
    // written and raises SIGPIPE for the next one, which must not end the process.
    Error failed;
    std::size_t sent = sendFileTo(static_cast<std::intptr_t>(writer.native_handle()), file, 0, 1024 * 1024, failed);
    EXPECT_LT(sent, 1024u * 1024);
    sent += sendFileTo(static_cast<std::intptr_t>(writer.native_handle()), file, sent, 1024 * 1024 - sent, failed);
    EXPECT_EQ(failed.kind(), Error::Kind::failed);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  }
}

} // namespace
} // namespace movinara
