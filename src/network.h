#pragma once

// The platform layer: everything that differs between Windows and POSIX systems.
// Paths and texts are UTF-8 everywhere; the Windows side converts at the API edge.

#include "error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movinara {

// True when built for Windows.
extern const bool isWindows;

// The file name suffix of programs: ".exe" on Windows, empty elsewhere.
extern const std::string_view programSuffix;

// The user's home folder (USERPROFILE on Windows, HOME elsewhere); none when unknown.
std::optional<std::string> homeFolder();

// The system's temporary folder.
std::string tempFolder();

// The folder that holds the running program's executable; none when it cannot be found.
std::optional<std::string> programFolder();

// Joins two path elements with the platform's separator.
std::string joinPath(std::string_view folder, std::string_view name);

// Fills the bytes from the system's cryptographic random source; false if it fails.
bool randomBytes(std::span<unsigned char> out);

// The value of an environment variable; none when unset.
std::optional<std::string> environment(const std::string& name);

// Sets an environment variable of this process, which programs it starts inherit.
void setEnvironment(const std::string& name, const std::string& value);

// Creates or empties the file and writes the text into it, readable and writable by the owner only.
Error writePrivateFile(const std::string& path, std::string_view text);

// A program started by startProgram.
class Process {
public:
  virtual ~Process() = default;
  // Waits for the program to end and gives its exit status (-1 if that cannot be known).
  virtual int wait() = 0;
};

// Starts a program with its window hidden and its standard streams on the null device, without
// waiting for it. A program name without a folder is looked up through the search path.
// Arguments are passed as a list, one text each.
std::unique_ptr<Process> startProgram(const std::string& program, const std::vector<std::string>& args, Error& error);

// Opens the address in the user's default browser; failures are ignored.
void openBrowser(const std::string& address);

// ---- Files ----------------------------------------------------------------------------------
// Errors carry the system's own text after the operation and the path, as in
// "open /x/y: No space left on device".

// An open file, closed when destroyed.
class File {
public:
  File() = default;
  File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = -1; }
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      path_ = std::move(other.path_);
      other.handle_ = -1;
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  bool isOpen() const { return handle_ != -1; }
  const std::string& path() const { return path_; }
  // The file descriptor (POSIX) or HANDLE (Windows).
  std::intptr_t handle() const { return handle_; }
  // Writes all the bytes.
  Error write(std::span<const char> data);
  // Reads up to data.size() bytes; 0 at the end of the file.
  std::size_t read(std::span<char> data, Error& error);
  // Flushes the file's content to the disk.
  Error sync();
  void close();

private:
  std::intptr_t handle_ = -1;
  std::string path_;
};

// Starts writing that part of the file to the disk without waiting for it, so that a later sync
// has less left to do. Does nothing where the system has no such call.
void startWriteback(File& file, std::uint64_t offset, std::uint64_t length);

// Sends up to `count` bytes of the file, from `offset`, to a connected socket without passing them
// through this process, and gives how many went. Sets `wouldBlock` when the socket takes nothing
// now, and `unsupported` where the system cannot do this (the caller then copies the bytes).
std::size_t sendFileTo(std::intptr_t socket, File& file, std::uint64_t offset, std::size_t count, bool& wouldBlock,
                       bool& unsupported, Error& error);

// Creates the folder and any missing parents; new folders are readable by the owner only.
Error createFolders(const std::string& path);

// Creates a new file for writing, readable by the owner only. Fails if the name exists, and then
// sets `exists`.
File createNewFile(const std::string& path, Error& error, bool& exists);

File openForReading(const std::string& path, Error& error);

// Copies what is left of `from` into `to`: through the kernel where it can (which may clone the
// blocks), else through a large buffer.
Error copyContent(File& from, File& to);

Error removeFile(const std::string& path);

// Copies what is left of `from` into `to` through a buffer of 1 MiB.
inline Error copyThroughBuffer(File& from, File& to) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    Error error;
    std::size_t n = from.read(buffer, error);
    if (error) return error;
    if (n == 0) return {};
    if (Error e = to.write(std::span<const char>(buffer.data(), n))) return e;
  }
}

} // namespace movinara

// ---- Programs with pipes to their standard input and from their standard output ----

namespace movinara {

// A program started by startPipedProgram. wait may be called from several tasks at once and
// returns once the program has ended; kill must come before the program has been waited for.
class PipedProcess : public Process {
public:
  // Writes all the bytes to the program's standard input.
  virtual Error writeInput(std::string_view bytes) = 0;
  // Closes the program's standard input, so that it reads its end there; later calls do nothing.
  virtual void closeInput() = 0;
  // Reads what the program wrote to its standard output, blocking until something arrives; 0 at
  // the end of the output. One reader at a time.
  virtual std::size_t readOutput(std::span<char> out, Error& error) = 0;
  // Ends the program at once.
  virtual Error kill() = 0;
};

// What startPipedProgram could not do.
enum class PipedStartFailure { none, pipes, program };

// Starts a program without arguments, with its window hidden, a pipe to its standard input, one
// from its standard output, and its standard error on the null device. The program is a path and
// is not looked up through the search path. On failure gives nothing and tells which step failed,
// with the system's error text.
std::unique_ptr<PipedProcess> startPipedProgram(const std::string& program, PipedStartFailure& failure, Error& error);

} // namespace movinara

// ---- Network interfaces ---------------------------------------------------------------------

namespace movinara {

// The PC's interface addresses as "address/prefix length" texts; empty when they cannot be listed.
std::vector<std::string> interfaceAddresses();

} // namespace movinara

// ---- Programs whose output is collected, and private temporary folders ----

namespace movinara {

// How a program run by runCollectingOutput ended.
struct ProgramRun {
  // The exit status (-1 if it cannot be known).
  int status = -1;
  // Everything the program wrote to its standard output and standard error, in one text.
  std::string output;
};

// Runs a program to its end with its window hidden, its standard input on the null device and its
// standard output and standard error collected together. A program name without a folder is
// looked up through the search path; arguments are passed as a list, one text each. Sets the
// error, with the system's text, when the program cannot be started.
ProgramRun runCollectingOutput(const std::string& program, const std::vector<std::string>& args, Error& error);

// Creates a new folder that only the current user can use; whatever is made inside it later
// inherits that. Fails if the name exists, and then sets `exists`.
Error createPrivateFolder(const std::string& path, bool& exists);

// Removes the folder and everything in it. Links inside are removed, not followed.
Error removeTree(const std::string& path);

} // namespace movinara
