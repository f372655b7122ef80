#include "network.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace movinara {

const bool isWindows = false;
const std::string_view programSuffix;

namespace {

Error systemError(int code) { return Error(std::strerror(code)); }

// Starts the program with the given standard streams (a descriptor to copy there, or -1 for the
// null device) and argument list. The program gets none of our other descriptors, such as the
// control server's listener. Gives the system's error code, 0 on success.
int spawn(const std::string& program, const std::vector<std::string>& args, std::array<int, 3> streams, bool search,
          pid_t& pid) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    if (streams[fd] >= 0) posix_spawn_file_actions_adddup2(&actions, streams[fd], fd);
    else posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int code = search ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                    : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return code;
}

// Waits for an ended child in the background, so that it leaves no zombie.
void reapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Blocks SIGPIPE for this thread while it writes to a pipe or socket whose reader may be gone, and
// takes back the signal that such a write raised, so that it never ends the process. A write may
// raise it and still succeed in part (a reset that arrives while sendfile copies), so the guard
// looks for the signal itself rather than at the result.
class PipeSignalGuard {
public:
  PipeSignalGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    wasPending_ = pending();
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;
  ~PipeSignalGuard() {
    if (!wasPending_ && pending()) {
      timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

private:
  static bool pending() {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, SIGPIPE) == 1;
  }

  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

class PosixProcess final : public Process {
public:
  explicit PosixProcess(pid_t pid) : pid_(pid) {}
  PosixProcess(const PosixProcess&) = delete;
  PosixProcess& operator=(const PosixProcess&) = delete;

  ~PosixProcess() override {
    // Nobody waits for it: reap it in the background so that it leaves no zombie.
    if (!waited_) {
      reapInBackground(pid_);
    }
  }

  int wait() override {
    if (waited_) return status_;
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    waited_ = true;
    if (r < 0) status_ = -1;
    else if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
    else status_ = 128 + WTERMSIG(status);
    return status_;
  }

private:
  pid_t pid_;
  bool waited_ = false;
  int status_ = -1;
};

} // namespace

std::optional<std::string> homeFolder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

std::string tempFolder() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

std::optional<std::string> programFolder() {
  std::string path(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string path(folder);
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

bool randomBytes(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void setEnvironment(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }

Error writePrivateFile(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return systemError(errno);
  // An older file keeps its permission bits through O_TRUNC; the text may be a secret.
  fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      close(fd);
      return systemError(code);
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) return systemError(errno);
  return {};
}

std::unique_ptr<Process> startProgram(const std::string& program, const std::vector<std::string>& args, Error& error) {
  pid_t pid = 0;
  int code = spawn(program, args, {-1, -1, -1}, true, pid);
  if (code != 0) {
    error = systemError(code);
    return nullptr;
  }
  return std::make_unique<PosixProcess>(pid);
}

void openBrowser(const std::string& address) {
  Error ignored;
  startProgram("xdg-open", {address}, ignored);
}

// ---- Files ----------------------------------------------------------------------------------

namespace {

Error fileError(std::string_view op, const std::string& path, int code) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(code));
}

int toFd(std::intptr_t handle) { return static_cast<int>(handle); }

} // namespace

Error File::write(std::span<const char> data) {
  while (!data.empty()) {
    ssize_t n = ::write(toFd(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("write", path_, errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::size_t File::read(std::span<char> data, Error& error) {
  for (;;) {
    ssize_t n = ::read(toFd(handle_), data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) {
      error = fileError("read", path_, errno);
      return 0;
    }
  }
}

Error File::sync() {
  if (fsync(toFd(handle_)) != 0) return fileError("sync", path_, errno);
  return {};
}

void File::close() {
  if (handle_ != -1) ::close(toFd(handle_));
  handle_ = -1;
}

Error createFolders(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return fileError("mkdir", path, ENOTDIR);
  }
  auto slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (Error e = createFolders(path.substr(0, slash))) return e;
  }
  if (mkdir(path.c_str(), 0700) != 0) {
    int code = errno;
    // Another save may have made it meanwhile.
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return fileError("mkdir", path, code);
  }
  return {};
}

File createNewFile(const std::string& path, Error& error, bool& exists) {
  exists = false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    exists = errno == EEXIST;
    error = fileError("open", path, errno);
    return {};
  }
  return File(fd, path);
}

File openForReading(const std::string& path, Error& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = fileError("open", path, errno);
    return {};
  }
  return File(fd, path);
}

void startWriteback(File& file, std::uint64_t offset, std::uint64_t length) {
  sync_file_range(toFd(file.handle()), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                  SYNC_FILE_RANGE_WRITE);
}

std::size_t sendFileTo(std::intptr_t socket, File& file, std::uint64_t offset, std::size_t count, bool& wouldBlock,
                       bool& unsupported, Error& error) {
  wouldBlock = unsupported = false;
  auto position = static_cast<off_t>(offset);
  // sendfile has no MSG_NOSIGNAL: a client that went away would raise SIGPIPE.
  PipeSignalGuard guard;
  for (;;) {
    ssize_t n = ::sendfile(static_cast<int>(socket), toFd(file.handle()), &position, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) wouldBlock = true;
    else if (errno == EINVAL || errno == ENOSYS) unsupported = true;
    else error = fileError("sendfile", file.path(), errno);
    return 0;
  }
}

Error copyContent(File& from, File& to) {
  const int in = toFd(from.handle());
  const int out = toFd(to.handle());
  // The kernel copies (or clones) without passing the bytes through this process; each piece
  // starts on its way to the disk while the next one is copied.
  constexpr std::size_t piece = 8 << 20;
  std::uint64_t copied = 0;
  for (;;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, piece, 0);
    if (n == 0) return {};
    if (n > 0) {
      startWriteback(to, copied, static_cast<std::uint64_t>(n));
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
    return fileError("copy_file_range", to.path(), errno);
  }
  return copyThroughBuffer(from, to);
}

Error removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return fileError("remove", path, errno);
  return {};
}

} // namespace movinara

// ---- Programs with pipes to their standard input and from their standard output ----

#include <atomic>
#include <mutex>

#include <pthread.h>
#include <signal.h>

namespace movinara {

namespace {

class PosixPipedProcess final : public PipedProcess {
public:
  PosixPipedProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
  PosixPipedProcess(const PosixPipedProcess&) = delete;
  PosixPipedProcess& operator=(const PosixPipedProcess&) = delete;

  ~PosixPipedProcess() override {
    closeInput();
    close(output_);
    // Nobody waited for it: reap it in the background so that it leaves no zombie.
    if (!reaped_) {
      reapInBackground(pid_);
    }
  }

  int wait() override {
    // Only the first caller reaps; the others wait for it, so no call can reach a reused pid.
    std::call_once(reap_, [this] {
      int status = 0;
      pid_t r;
      do {
        r = waitpid(pid_, &status, 0);
      } while (r < 0 && errno == EINTR);
      if (r < 0) status_ = -1;
      else if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
      else status_ = 128 + WTERMSIG(status);
      reaped_ = true;
    });
    return status_;
  }

  Error writeInput(std::string_view bytes) override {
    int fd = input_.load();
    if (fd < 0) return systemError(EBADF);
    // A program that has already ended would raise SIGPIPE, which ends this process.
    PipeSignalGuard guard;
    Error error;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        const int code = errno;
        if (code == EINTR) continue;
        error = systemError(code);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    return error;
  }

  void closeInput() override {
    int fd = input_.exchange(-1);
    if (fd >= 0) close(fd);
  }

  std::size_t readOutput(std::span<char> out, Error& error) override {
    for (;;) {
      ssize_t n = read(output_, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) {
        error = systemError(errno);
        return 0;
      }
    }
  }

  Error kill() override {
    if (reaped_) return {};
    if (::kill(pid_, SIGKILL) != 0) return systemError(errno);
    return {};
  }

private:
  pid_t pid_;
  std::atomic<int> input_;
  int output_;
  std::once_flag reap_;
  std::atomic<bool> reaped_ = false;
  int status_ = -1;
};

void closePipe(int (&fds)[2]) {
  close(fds[0]);
  close(fds[1]);
}

} // namespace

std::unique_ptr<PipedProcess> startPipedProgram(const std::string& program, PipedStartFailure& failure, Error& error) {
  // Close-on-exec on every end, so that no other program started meanwhile inherits one; the
  // child's copies on its standard streams are made by dup2, which clears the flag.
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0) {
    failure = PipedStartFailure::pipes;
    error = systemError(errno);
    return nullptr;
  }
  if (pipe2(output, O_CLOEXEC) != 0) {
    int code = errno;
    closePipe(input);
    failure = PipedStartFailure::pipes;
    error = systemError(code);
    return nullptr;
  }

  pid_t pid = 0;
  int code = spawn(program, {}, {input[0], output[1], -1}, false, pid);
  close(input[0]);
  close(output[1]);
  if (code != 0) {
    close(input[1]);
    close(output[0]);
    failure = PipedStartFailure::program;
    error = systemError(code);
    return nullptr;
  }
  failure = PipedStartFailure::none;
  return std::make_unique<PosixPipedProcess>(pid, input[1], output[0]);
}

} // namespace movinara

// ---- Network interfaces ---------------------------------------------------------------------

namespace movinara {

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> list;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return list;
  for (ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int bits = 0;
    if (entry->ifa_addr->sa_family == AF_INET) {
      auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
      inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
      bits = __builtin_popcount(mask->sin_addr.s_addr);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
      inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
      for (unsigned char b : mask->sin6_addr.s6_addr) bits += __builtin_popcount(b);
    } else {
      continue;
    }
    list.push_back(std::string(text) + "/" + std::to_string(bits));
  }
  freeifaddrs(all);
  return list;
}

} // namespace movinara

// ---- Programs whose output is collected, and private temporary folders ----

#include <dirent.h>

namespace movinara {

ProgramRun runCollectingOutput(const std::string& program, const std::vector<std::string>& args, Error& error) {
  ProgramRun run;
  // Close-on-exec, so that no other program started meanwhile holds the pipe open; the child's
  // copies on its standard streams are made by dup2, which clears the flag.
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    error = systemError(errno);
    return run;
  }
  pid_t pid = 0;
  int code = spawn(program, args, {-1, output[1], output[1]}, true, pid);
  close(output[1]);
  if (code != 0) {
    close(output[0]);
    error = systemError(code);
    return run;
  }

  char buffer[4096];
  for (;;) {
    ssize_t n = read(output[0], buffer, sizeof buffer);
    if (n > 0) run.output.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  close(output[0]);

  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) run.status = -1;
  else if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  else run.status = 128 + WTERMSIG(status);
  return run;
}

Error createPrivateFolder(const std::string& path, bool& exists) {
  exists = false;
  if (mkdir(path.c_str(), 0700) != 0) {
    exists = errno == EEXIST;
    return fileError("mkdir", path, errno);
  }
  return {};
}

Error removeTree(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return fileError("remove", path, errno);
  if (S_ISDIR(info.st_mode)) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return fileError("remove", path, errno);
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(dir);
    Error first;
    for (const auto& name : names) {
      Error e = removeTree(joinPath(path, name));
      if (e && !first) first = e;
    }
    if (rmdir(path.c_str()) != 0) return first ? first : fileError("remove", path, errno);
    return first;
  }
  return removeFile(path);
}

} // namespace movinara
