#pragma once

// Files and folders: opening, creating, copying and removing them, private ones, and sending a file to a socket.
// Errors carry the system's own text after the operation and the path, as in
// "open /x/y: No space left on device".

#include "platform/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movinara {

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
  // Moves to that offset from the start; the next read or write begins there.
  Error seek(std::uint64_t offset);
  // Flushes the file's content to the disk.
  Error sync();
  void close();

private:
  std::intptr_t handle_ = -1;
  std::string path_;
};

// Joins two path elements with the platform's separator.
std::string joinPath(std::string_view folder, std::string_view name);

// Creates the folder and any missing parents; new folders are readable by the owner only.
Error createFolders(const std::string& path);

// Creates a new file for writing, readable by the owner only. Fails, with Error::Kind::exists, if
// the name exists.
File createNewFile(const std::string& path, Error& error);

// Opens the file for reading without keeping others from reading, writing or removing it
// meanwhile, and is not kept out by a program that holds it open for writing and lets others read.
File openForReading(const std::string& path, Error& error);

// When the open file last changed, in seconds since 1970 (UTC); none when the system cannot tell.
std::optional<std::int64_t> modifiedTime(File& file);

// Starts writing that part of the file to the disk without waiting for it, so that a later sync
// has less left to do. Does nothing where the system has no such call.
void startWriteback(File& file, std::uint64_t offset, std::uint64_t length);

// Copies what is left of `from` into `to`: through the kernel where it can (which may clone the
// blocks), else through a large buffer.
Error copyContent(File& from, File& to);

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

// Sends up to `count` bytes of the file, from `offset`, to a connected socket without passing them
// through this process, and gives how many went. Fails with Error::Kind::wouldBlock when the
// socket takes nothing now, and with Error::Kind::unsupported where the system cannot do this (the
// caller then copies the bytes).
std::size_t sendFileTo(std::intptr_t socket, File& file, std::uint64_t offset, std::size_t count, Error& error);

Error removeFile(const std::string& path);

// Gives the file a new name in the same folder, never replacing a file: fails with
// Error::Kind::exists when the new name is taken. The file is under one name or the other at every
// moment, whatever happens to the process meanwhile.
Error renameNew(const std::string& from, const std::string& to);

// Marks the file as one that came from another device, as browsers mark their downloads (on Windows
// the Zone.Identifier stream with ZoneId=3), so that SmartScreen and Office's Protected View check it
// before it runs or opens. Best effort: nothing where the system or the file system keeps no such
// mark (a FAT32 stick), and nothing is told.
void markFromAnotherDevice(const std::string& path);

// Flushes the folder's entries (its names) to the disk where the system can; does nothing
// elsewhere.
void syncFolder(const std::string& path);

// Creates or empties the file and writes the text into it, readable and writable by the owner only.
Error writePrivateFile(const std::string& path, std::string_view text);

// Creates a new folder that only the current user can use; whatever is made inside it later
// inherits that. Fails, with Error::Kind::exists, if the name exists.
Error createPrivateFolder(const std::string& path);

// Removes the folder and everything in it, a file, or a link. It never follows a link, not even one
// that takes the place of a folder inside while it works: links are removed as links, and what
// they point to stays. `entering`, if given, learns each folder just before it is emptied (for
// tests).
Error removeTree(const std::string& path, const std::function<void(const std::string&)>& entering = {});

// Whether the running user owns the file or folder itself (not what a link points to). Where the
// owner cannot be read cheaply (Windows, whose temporary folder is the user's own), true unless it
// is read and is someone else.
bool ownedByUser(const std::string& path);

// Opens the file, creating it if need be, and takes an exclusive lock on it, which holds until
// the file is closed or the process ends in whatever way. Fails with Error::Kind::wouldBlock while
// another holds the lock. The file itself may be removed while it is held. A link in its place is
// not followed: it fails to open.
File lockFile(const std::string& path, Error& error);

// One entry of a folder. A link is neither a file nor a folder.
struct FolderEntry {
  std::string name;
  bool file = false;
  bool folder = false;
};

// The entries of the folder, without "." and "..".
std::vector<FolderEntry> listFolder(const std::string& path, Error& error);

} // namespace movinara
