#include "startup.h"

#include "http/server.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "share/control.h"
#include "share/firewall.h"
#include "share/state.h"
#include "share/storage.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace movinara {

int runProgram(const std::vector<std::string>& args) {
  switch (startKind(args, programPath().value_or(""))) {
  case Start::program:
    break;
  case Start::helper:
    return runFirewallHelper();
  case Start::forbidden:
    return 2;
  }

  setUpProcess();
  auto home = homeFolder();
  std::string token = secret();
  auto started = Clock::now();
  std::string dir = joinPath(joinPath(home.value_or(""), "Downloads"), "Movinara");

  // What runs that ended without cleaning up left behind; the receive folder's temporaries only
  // while no other run may be writing them.
  const std::string temp = tempFolder();
  if (!removeStaleStagingFolders(temp)) removeLeftTemporaries(dir);
  // Held until the process ends.
  File stagingLock;
  Error stagingError;
  // Where the folder cannot be made now, "prepare" reports the system's reason when it tries.
  std::string staging = createStagingFolder(temp, stagingLock, stagingError);

  app a;
  a.token = token;
  a.dir = dir;
  a.staging = std::move(staging);
  a.exitProcess = [&a] {
    removeRunFiles(a.temporaries(), a.staging);
    std::_Exit(0);
  };

  // Ends before the state does, and with it every task and timer that the state started.
  IoThreads io(std::max(4u, std::thread::hardware_concurrency()));
  a.executors = {io.context().get_executor(), io.blocking().get_executor()};
  a.begin(started);
  Error error;
  auto server = Server::listen(
      io.context(), "127.0.0.1:0", controlSettings(), [&a](Exchange& ex) { return control(a, ex); }, error);
  if (!server) std::_Exit(0);
  a.origin = "http://" + server->address();
  std::string address = a.origin + "/" + token + "/";

  auto addressFile = environment("MOVINARA_TEST_ADDRESS_FILE");
  if (addressFile && !addressFile->empty()) writePrivateFile(*addressFile, address);
  else {
    // Started from a terminal where no browser can open: say there where the page is.
    auto say = [address] { std::fprintf(stderr, "Tarayıcı açılamadı. Denetim sayfası: %s\n", address.c_str()); };
    Error opening;
    std::shared_ptr<Process> opener = openBrowser(address, opening);
    if (opening) say();
    // The opener may run as long as the browser that it started.
    else if (opener)
      asio::post(io.blocking(), [opener, say] {
        if (opener->wait() != 0) say();
      });
  }

  watchdog(a);

  server->start();
  server->wait();
  a.stop("Kapandı");
  a.exitProcess();
  return 0;
}

} // namespace movinara
