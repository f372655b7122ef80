// One request, as raw bytes, through the transfer server's handler. The first byte chooses the
// share: sending one prepared file, or receiving.

#include "files.h"
#include "loopback.h"
#include "system.h"
#include "transfer.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>

using namespace movinara;

namespace {

const std::string token = "ffeeddccbbaa99887766554433221100ffeeddccbbaa9988";
const std::string address = "192.168.137.1:50123";

struct Fixture {
  asio::io_context context;
  app a;
  std::string folder = joinPath(tempFolder(), "movinara-fuzz-" + std::to_string(getpid()));
  std::string offered = joinPath(folder, "offered.txt");
  Handler handler = [this](Exchange& ex) { return transfer(a, ex, token, address); };

  Fixture() {
    a.token = "00112233445566778899aabbccddeeff0011223344556677";
    a.origin = "http://127.0.0.1:41234";
    a.dir = joinPath(folder, "received");
    a.finishDelay = std::chrono::seconds(0);
    a.executor = context.get_executor();
    if (createFolders(a.dir)) std::abort();
    std::ofstream(offered, std::ios::binary) << "twelve bytes";
  }

  void reset(bool sending) {
    auto file = std::make_shared<item>();
    file->ID = "0123456789abcdef";
    file->Name = "offered.txt";
    file->Bytes = 12;
    file->Path = offered;
    {
      std::lock_guard lock(a.mu);
      a.mode = sending ? "send" : "receive";
      a.files.clear();
      if (sending) a.files.push_back(file);
      a.results.clear();
      a.batch.clear();
      a.expected = 0;
      a.admitted = 0;
      a.active = 0;
      a.closed = false;
      a.finished = false;
    }
    fuzz::emptyFolder(a.dir);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Never destroyed: the delayed stop after "finish" may still use it.
  static Fixture* fixture = new Fixture;
  fixture->reset(data[0] & 1);
  fuzz::serveBytes(fixture->context, fixture->handler,
                   std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
