// One request, as raw bytes, through the control server's handler.

#include "control.h"
#include "files.h"
#include "loopback.h"
#include "storage.h"
#include "system.h"

#include <cstdint>
#include <cstdlib>

using namespace movinara;

namespace {

constexpr std::string_view token = "00112233445566778899aabbccddeeff0011223344556677";

struct Fixture {
  asio::io_context context;
  app a;
  Handler handler = [this](Exchange& ex) { return control(a, ex); };

  Fixture() {
    a.token = token;
    a.origin = "http://127.0.0.1:41234";
    a.executor = context.get_executor();
    a.dir = joinPath(tempFolder(), "movinara-fuzz-" + std::to_string(getpid()));
    a.staging = a.dir + "-staging";
    if (createFolders(a.dir) || createFolders(stagingFolder(a))) std::abort();
  }

  // Each request starts from a fresh state with nothing shared or prepared.
  void reset() {
    std::shared_ptr<Closable> listener;
    {
      std::lock_guard lock(a.mu);
      listener = std::move(a.listener);
      a.status.clear();
      a.mode.clear();
      a.link.clear();
      a.files.clear();
      a.results.clear();
      a.closed = false;
      a.finished = false;
    }
    if (listener) listener->close();
    fuzz::emptyFolder(stagingFolder(a));
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed: tasks that a request started may still use it.
  static Fixture* fixture = new Fixture;
  fixture->reset();
  fuzz::serveBytes(fixture->context, fixture->handler, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
