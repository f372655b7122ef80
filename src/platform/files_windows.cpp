#include "platform/files.h"

#include "platform/platform_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace movinara {

namespace {

struct LocalFreeDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};

// A protected access list with one entry: the current user, full access, with the given
// inheritance flags ("OICI" to pass it on to what a folder holds). Empty on failure, with the
// system's error code in `code`.
std::unique_ptr<void, LocalFreeDeleter> ownerOnlyDescriptor(const std::wstring& inheritance, DWORD& code) {
  OwnedHandle token;
  DWORD size = 0;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.handle))
    GetTokenInformation(token.handle, TokenUser, nullptr, 0, &size);
  std::vector<std::byte> user(size);
  wchar_t* sid = nullptr;
  if (size == 0 || !GetTokenInformation(token.handle, TokenUser, user.data(), size, &size) ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
    code = GetLastError();
    return nullptr;
  }
  const std::wstring sddl = L"D:P(A;" + inheritance + L";FA;;;" + sid + L")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    code = GetLastError();
    return nullptr;
  }
  return std::unique_ptr<void, LocalFreeDeleter>(descriptor);
}

Error fileError(std::string_view op, const std::string& path, DWORD code, Error::Kind kind = Error::Kind::failed) {
  return Error(kind, std::string(op) + " " + path + ": " + systemError(code).message());
}

bool isExistsCode(DWORD code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

// The extended-length form of a path ("\\?\C:\..." or "\\?\UNC\server\..."), which lifts
// the 260-character limit of the classic API.
std::wstring extendedPath(const std::string& path) {
  std::wstring w = wide(path);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  if (w.starts_with(L"\\\\?\\")) return w;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  if (full.starts_with(L"\\\\.\\") || full.starts_with(L"\\\\?\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

HANDLE toHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

File openFile(const std::string& path, DWORD access, DWORD share, DWORD disposition, Error& error, DWORD& code) {
  HANDLE h =
      CreateFileW(extendedPath(path).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    code = GetLastError();
    error = fileError("open", path, code);
    return {};
  }
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

} // namespace

Error File::write(std::span<const char> data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(toHandle(handle_), data.data(), chunk, &written, nullptr))
      return fileError("write", path_, GetLastError());
    data = data.subspan(written);
  }
  return {};
}

std::size_t File::read(std::span<char> data, Error& error) {
  DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
  DWORD got = 0;
  if (!ReadFile(toHandle(handle_), data.data(), chunk, &got, nullptr)) {
    error = fileError("read", path_, GetLastError());
    return 0;
  }
  return got;
}

Error File::seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(toHandle(handle_), to, nullptr, FILE_BEGIN)) return fileError("seek", path_, GetLastError());
  return {};
}

Error File::sync() {
  if (!FlushFileBuffers(toHandle(handle_))) return fileError("sync", path_, GetLastError());
  return {};
}

void File::close() {
  if (handle_ != -1) CloseHandle(toHandle(handle_));
  handle_ = -1;
}

std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string path(folder);
  if (path.back() != '\\' && path.back() != '/') path += '\\';
  path += name;
  return path;
}

Error createFolders(const std::string& path) {
  std::wstring full = extendedPath(path);
  DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fileError("mkdir", path, ERROR_DIRECTORY);
  }
  auto end = path.find_last_not_of("\\/");
  auto slash = end == std::string::npos ? std::string::npos : path.find_last_of("\\/", end);
  if (slash != std::string::npos && slash > 0 && path[slash - 1] != ':') {
    if (Error e = createFolders(path.substr(0, slash))) return e;
  }
  if (!CreateDirectoryW(full.c_str(), nullptr)) {
    DWORD code = GetLastError();
    attributes = GetFileAttributesW(full.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return fileError("mkdir", path, code);
  }
  return {};
}

File createNewFile(const std::string& path, Error& error) {
  DWORD code = 0;
  // Shared for deletion only: a file that the process is still writing can be removed before it
  // exits, and goes once its handle is closed.
  File file = openFile(path, GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW, error, code);
  if (!file.isOpen() && isExistsCode(code)) error = fileError("open", path, code, Error::Kind::exists);
  return file;
}

File openForReading(const std::string& path, Error& error) {
  DWORD code = 0;
  // Sharing everything: a program that holds the file open for writing (Word and Excel hold the
  // documents they show so) lets it be read only by those that share writing, and a file that is
  // being read can still be removed.
  return openFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, error,
                  code);
}

std::optional<std::int64_t> modifiedTime(File& file) {
  FILETIME written{};
  if (!GetFileTime(toHandle(file.handle()), nullptr, nullptr, &written)) return std::nullopt;
  // 100-nanosecond steps since 1601.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10000000) - 11644473600;
}

void startWriteback(File&, std::uint64_t, std::uint64_t) {}

std::size_t sendFileTo(std::intptr_t, File& file, std::uint64_t, std::size_t, Error& error) {
  error = fileError("sendfile", file.path(), ERROR_NOT_SUPPORTED, Error::Kind::unsupported);
  return 0;
}

Error copyContent(File& from, File& to) { return copyThroughBuffer(from, to); }

Error removeFile(const std::string& path) {
  if (!DeleteFileW(extendedPath(path).c_str())) return fileError("remove", path, GetLastError());
  return {};
}

Error writePrivateFile(const std::string& path, std::string_view text) {
  DWORD code = 0;
  auto descriptor = ownerOnlyDescriptor(L"", code);
  if (!descriptor) return systemError(code);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  // Shared access: a reader that happens to hold the file open must not make the write fail.
  OwnedHandle file;
  file.handle =
      CreateFileW(wide(path).c_str(), GENERIC_WRITE | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  &attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file.handle == INVALID_HANDLE_VALUE) return systemError(GetLastError());
  // A file that existed keeps its old list when it is emptied; it gets the private one too.
  if (GetLastError() == ERROR_ALREADY_EXISTS &&
      !SetKernelObjectSecurity(file.handle, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               descriptor.get()))
    return systemError(GetLastError());
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    if (!WriteFile(file.handle, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr))
      return systemError(GetLastError());
    done += written;
  }
  if (!CloseHandle(file.release())) return systemError(GetLastError());
  return {};
}

Error createPrivateFolder(const std::string& path) {
  // Passed on to everything made inside.
  DWORD code = 0;
  auto descriptor = ownerOnlyDescriptor(L"OICI", code);
  if (!descriptor) return fileError("mkdir", path, code);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  BOOL created = CreateDirectoryW(extendedPath(path).c_str(), &attributes);
  code = GetLastError();
  if (!created) return fileError("mkdir", path, code, isExistsCode(code) ? Error::Kind::exists : Error::Kind::failed);
  return {};
}

Error removeTree(const std::string& path, const std::function<void(const std::string&)>& entering) {
  const std::wstring full = extendedPath(path);
  // The entry itself, never what a link points to; held without sharing its deletion, so that
  // nobody can rename it, and with it the path below, while what it holds goes.
  OwnedHandle entry;
  entry.handle =
      CreateFileW(full.c_str(), DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (entry.handle == INVALID_HANDLE_VALUE) return fileError("remove", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(entry.handle, &info)) return fileError("remove", path, GetLastError());
  Error first;
  // A link to a folder is removed itself; what it points to stays.
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  if (folder) {
    if (entering) entering(path);
    // Listed through the handle, not the path: the folder it names cannot change meanwhile.
    std::vector<std::string> names;
    std::vector<std::byte> buffer(64 * 1024);
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
         GetFileInformationByHandleEx(entry.handle, kind, buffer.data(), static_cast<DWORD>(buffer.size()));
         kind = FileIdBothDirectoryInfo) {
      for (std::size_t offset = 0;;) {
        const auto* found = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
        std::wstring_view name(found->FileName, found->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") names.push_back(narrow(name));
        if (found->NextEntryOffset == 0) break;
        offset += found->NextEntryOffset;
      }
    }
    for (const auto& name : names) {
      Error e = removeTree(joinPath(path, name), entering);
      if (e && !first) first = e;
    }
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(entry.handle, FileDispositionInfo, &disposition, sizeof disposition))
    return first ? first : fileError("remove", path, GetLastError());
  return first;
}

Error renameNew(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING: a taken name fails.
  if (MoveFileExW(extendedPath(from).c_str(), extendedPath(to).c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD code = GetLastError();
  return fileError("rename", to, code, isExistsCode(code) ? Error::Kind::exists : Error::Kind::failed);
}

void markFromAnotherDevice(const std::string& path) {
  const std::wstring file = extendedPath(path);
  // Only where the file system keeps named streams: on others the stream's name, colon and all,
  // could even become a file of its own beside this one.
  OwnedHandle opened;
  opened.handle =
      CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened.handle == INVALID_HANDLE_VALUE) return;
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(opened.handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
      (flags & FILE_NAMED_STREAMS) == 0)
    return;
  // What browsers write: the Internet zone.
  static constexpr std::string_view mark = "[ZoneTransfer]\r\nZoneId=3\r\n";
  OwnedHandle stream;
  stream.handle = CreateFileW((file + L":Zone.Identifier").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (stream.handle == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(stream.handle, mark.data(), static_cast<DWORD>(mark.size()), &written, nullptr);
}

// Windows flushes a folder's entries with the file's own metadata (MOVEFILE_WRITE_THROUGH).
void syncFolder(const std::string&) {}

bool ownedByUser(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(extendedPath(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                            nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return true;
  std::unique_ptr<void, LocalFreeDeleter> held(descriptor);
  OwnedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.handle)) return true;
  // What the user makes is owned by the user, or by the group that the token names as the owner
  // of new objects (Administrators, for some administrators).
  for (TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
    DWORD size = 0;
    GetTokenInformation(token.handle, kind, nullptr, 0, &size);
    std::vector<std::byte> data(size);
    if (size == 0 || !GetTokenInformation(token.handle, kind, data.data(), size, &size)) return true;
    PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(data.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(data.data())->Owner;
    if (EqualSid(owner, sid)) return true;
  }
  return false;
}

File lockFile(const std::string& path, Error& error) {
  // Opened without sharing but for deletion: nobody else can open it while it is held, and the
  // handle ends with the process. A link in its place is opened as a link, and refused.
  HANDLE h = CreateFileW(extendedPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    error = fileError(code == ERROR_SHARING_VIOLATION ? "lock" : "open", path, code,
                      code == ERROR_SHARING_VIOLATION ? Error::Kind::wouldBlock : Error::Kind::failed);
    return {};
  }
  File file(reinterpret_cast<std::intptr_t>(h), path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    error = fileError("open", path, ERROR_CANT_ACCESS_FILE);
    return {};
  }
  return file;
}

std::vector<FolderEntry> listFolder(const std::string& path, Error& error) {
  std::vector<FolderEntry> entries;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((extendedPath(path) + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    error = fileError("list", path, GetLastError());
    return entries;
  }
  do {
    std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const bool link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entries.push_back({narrow(name), !link && !folder, !link && folder});
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return entries;
}

} // namespace movinara
