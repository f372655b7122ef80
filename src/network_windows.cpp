#include "network.h"

#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <bcrypt.h>

#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <memory>
#include <utility>
#include <vector>

namespace movinara {

const bool isWindows = true;
const std::string_view programSuffix = ".exe";

namespace {

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's message for an error code, in UTF-8, without the trailing line break.
Error systemError(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  if (text.empty()) text = L"Windows error " + std::to_wstring(code);
  return Error(narrow(text));
}

std::optional<std::wstring> variable(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

bool isFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Finds a program by name through PATH (and PATHEXT when the name has no extension).
std::optional<std::wstring> findProgram(const std::wstring& name) {
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  std::vector<std::wstring> suffixes{L""};
  if (name.find(L'.') == std::wstring::npos) {
    std::wstring exts = variable(L"PATHEXT").value_or(L".COM;.EXE;.BAT;.CMD");
    std::size_t start = 0;
    while (start <= exts.size()) {
      std::size_t end = exts.find(L';', start);
      if (end == std::wstring::npos) end = exts.size();
      if (end > start) suffixes.push_back(exts.substr(start, end - start));
      start = end + 1;
    }
  }
  std::wstring path = variable(L"PATH").value_or(L"");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    for (const auto& suffix : suffixes) {
      std::wstring candidate = dir + name + suffix;
      if (isFile(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// Appends one argument to a command line so that the standard C runtime rules give it back unchanged.
void appendArgument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

struct CommandLine {
  std::wstring path;
  std::wstring line;
};

// The program found through PATH, and the command line that gives it the arguments.
std::optional<CommandLine> commandLine(const std::string& program, const std::vector<std::string>& args, Error& error) {
  auto path = findProgram(wide(program));
  if (!path) {
    error = systemError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  CommandLine command{*path, {}};
  appendArgument(command.line, command.path);
  for (const auto& arg : args) appendArgument(command.line, wide(arg));
  return command;
}

class WindowsProcess final : public Process {
public:
  explicit WindowsProcess(HANDLE process) : process_(process) {}
  WindowsProcess(const WindowsProcess&) = delete;
  WindowsProcess& operator=(const WindowsProcess&) = delete;
  ~WindowsProcess() override { CloseHandle(process_); }

  int wait() override {
    if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return -1;
    return static_cast<int>(code);
  }

private:
  HANDLE process_;
};

// Closes the handle it holds when it goes out of scope.
struct OwnedHandle {
  HANDLE handle = nullptr;
  OwnedHandle() = default;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  HANDLE release() { return std::exchange(handle, nullptr); }
};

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

} // namespace

std::optional<std::string> homeFolder() {
  auto home = variable(L"USERPROFILE");
  if (!home || home->empty()) return std::nullopt;
  return narrow(*home);
}

std::string tempFolder() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  std::wstring dir(buffer, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return narrow(dir);
}

std::optional<std::string> programFolder() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return std::nullopt;
  path.resize(n);
  auto slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return std::nullopt;
  return narrow(path.substr(0, slash));
}

std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string path(folder);
  if (path.back() != '\\' && path.back() != '/') path += '\\';
  path += name;
  return path;
}

bool randomBytes(std::span<unsigned char> out) {
  return BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

std::optional<std::string> environment(const std::string& name) {
  auto value = variable(wide(name).c_str());
  if (!value) return std::nullopt;
  return narrow(*value);
}

void setEnvironment(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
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

std::unique_ptr<Process> startProgram(const std::string& program, const std::vector<std::string>& args, Error& error) {
  auto command = commandLine(program, args, error);
  if (!command) return nullptr;

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(command->path.c_str(), command->line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    error = systemError(GetLastError());
    return nullptr;
  }
  CloseHandle(info.hThread);
  return std::make_unique<WindowsProcess>(info.hProcess);
}

void openBrowser(const std::string& address) {
  Error ignored;
  startProgram("rundll32.exe", {"url.dll,FileProtocolHandler", address}, ignored);
}

// ---- Files ----------------------------------------------------------------------------------

namespace {

Error fileError(std::string_view op, const std::string& path, DWORD code) {
  return Error(std::string(op) + " " + path + ": " + systemError(code).message());
}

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

Error File::sync() {
  if (!FlushFileBuffers(toHandle(handle_))) return fileError("sync", path_, GetLastError());
  return {};
}

void File::close() {
  if (handle_ != -1) CloseHandle(toHandle(handle_));
  handle_ = -1;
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

File createNewFile(const std::string& path, Error& error, bool& exists) {
  DWORD code = 0;
  File file = openFile(path, GENERIC_WRITE, 0, CREATE_NEW, error, code);
  exists = !file.isOpen() && (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS);
  return file;
}

File openForReading(const std::string& path, Error& error) {
  DWORD code = 0;
  return openFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, error, code);
}

void startWriteback(File&, std::uint64_t, std::uint64_t) {}

std::size_t sendFileTo(std::intptr_t, File&, std::uint64_t, std::size_t, bool& wouldBlock, bool& unsupported, Error&) {
  wouldBlock = false;
  unsupported = true;
  return 0;
}

Error copyContent(File& from, File& to) { return copyThroughBuffer(from, to); }

Error removeFile(const std::string& path) {
  if (!DeleteFileW(extendedPath(path).c_str())) return fileError("remove", path, GetLastError());
  return {};
}

} // namespace movinara

// ---- Programs with pipes to their standard input and from their standard output ----

#include <atomic>
#include <cstddef>
#include <utility>

namespace movinara {

namespace {

class WindowsPipedProcess final : public PipedProcess {
public:
  WindowsPipedProcess(HANDLE process, HANDLE input, HANDLE output)
      : process_(process), input_(input), output_(output) {}
  WindowsPipedProcess(const WindowsPipedProcess&) = delete;
  WindowsPipedProcess& operator=(const WindowsPipedProcess&) = delete;

  ~WindowsPipedProcess() override {
    closeInput();
    CloseHandle(output_);
    CloseHandle(process_);
  }

  int wait() override {
    if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return -1;
    return static_cast<int>(code);
  }

  Error writeInput(std::string_view bytes) override {
    HANDLE input = input_.load();
    if (input == nullptr) return systemError(ERROR_INVALID_HANDLE);
    std::size_t done = 0;
    while (done < bytes.size()) {
      DWORD written = 0;
      if (!WriteFile(input, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr))
        return systemError(GetLastError());
      done += written;
    }
    return {};
  }

  void closeInput() override {
    HANDLE input = input_.exchange(nullptr);
    if (input != nullptr) CloseHandle(input);
  }

  std::size_t readOutput(std::span<char> out, Error& error) override {
    DWORD n = 0;
    if (!ReadFile(output_, out.data(), static_cast<DWORD>(out.size()), &n, nullptr)) {
      DWORD code = GetLastError();
      // The program's end of the pipe is closed: the end of its output.
      if (code != ERROR_BROKEN_PIPE) error = systemError(code);
      return 0;
    }
    return n;
  }

  Error kill() override {
    if (!TerminateProcess(process_, 1)) return systemError(GetLastError());
    return {};
  }

private:
  HANDLE process_;
  std::atomic<HANDLE> input_;
  HANDLE output_;
};

} // namespace

std::unique_ptr<PipedProcess> startPipedProgram(const std::string& program, PipedStartFailure& failure, Error& error) {
  auto fail = [&](PipedStartFailure step, DWORD code) {
    failure = step;
    error = systemError(code);
    return nullptr;
  };
  // Only the child's ends are inheritable, and the handle list below limits inheritance to them,
  // so no other program started meanwhile can hold a pipe open.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle childInput, input, output, childOutput, nul;
  if (!CreatePipe(&childInput.handle, &input.handle, &inheritable, 0) ||
      !SetHandleInformation(input.handle, HANDLE_FLAG_INHERIT, 0))
    return fail(PipedStartFailure::pipes, GetLastError());
  if (!CreatePipe(&output.handle, &childOutput.handle, &inheritable, 0) ||
      !SetHandleInformation(output.handle, HANDLE_FLAG_INHERIT, 0))
    return fail(PipedStartFailure::pipes, GetLastError());
  nul.handle = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (nul.handle == INVALID_HANDLE_VALUE) return fail(PipedStartFailure::program, GetLastError());

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::byte> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return fail(PipedStartFailure::program, GetLastError());
  HANDLE inherited[] = {childInput.handle, childOutput.handle, nul.handle};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    DWORD code = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    return fail(PipedStartFailure::program, code);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = childInput.handle;
  startup.StartupInfo.hStdOutput = childOutput.handle;
  startup.StartupInfo.hStdError = nul.handle;
  startup.lpAttributeList = attributes;
  const std::wstring path = wide(program);
  std::wstring line;
  appendArgument(line, path);
  PROCESS_INFORMATION info{};
  BOOL started =
      CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                     nullptr, nullptr, &startup.StartupInfo, &info);
  DWORD code = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) return fail(PipedStartFailure::program, code);
  CloseHandle(info.hThread);
  failure = PipedStartFailure::none;
  return std::make_unique<WindowsPipedProcess>(info.hProcess, input.release(), output.release());
}

} // namespace movinara

// ---- Network interfaces ---------------------------------------------------------------------

namespace movinara {

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> list;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return list;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      char text[INET6_ADDRSTRLEN] = {};
      if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
      else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
      else continue;
      list.push_back(std::string(text) + "/" + std::to_string(unicast->OnLinkPrefixLength));
    }
  }
  return list;
}

} // namespace movinara

// ---- Programs whose output is collected, and private temporary folders ----

namespace movinara {

ProgramRun runCollectingOutput(const std::string& program, const std::vector<std::string>& args, Error& error) {
  ProgramRun run;
  auto command = commandLine(program, args, error);
  if (!command) return run;

  // Only the child's ends are inheritable, and the handle list below limits inheritance to them,
  // so no other program started meanwhile can hold the pipe open.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle output, childOutput, nul;
  if (!CreatePipe(&output.handle, &childOutput.handle, &inheritable, 0) ||
      !SetHandleInformation(output.handle, HANDLE_FLAG_INHERIT, 0)) {
    error = systemError(GetLastError());
    return run;
  }
  nul.handle = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (nul.handle == INVALID_HANDLE_VALUE) {
    error = systemError(GetLastError());
    return run;
  }

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::byte> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    error = systemError(GetLastError());
    return run;
  }
  HANDLE inherited[] = {childOutput.handle, nul.handle};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    error = systemError(GetLastError());
    DeleteProcThreadAttributeList(attributes);
    return run;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = nul.handle;
  startup.StartupInfo.hStdOutput = childOutput.handle;
  startup.StartupInfo.hStdError = childOutput.handle;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  BOOL started =
      CreateProcessW(command->path.c_str(), command->line.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info);
  DWORD code = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) {
    error = systemError(code);
    return run;
  }
  CloseHandle(info.hThread);
  OwnedHandle process;
  process.handle = info.hProcess;
  // Without this copy of the writing end the pipe ends when the program does.
  CloseHandle(childOutput.release());

  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(output.handle, buffer, sizeof buffer, &n, nullptr) && n > 0) run.output.append(buffer, n);

  DWORD exitCode = 0;
  if (WaitForSingleObject(process.handle, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(process.handle, &exitCode))
    run.status = static_cast<int>(exitCode);
  return run;
}

Error createPrivateFolder(const std::string& path, bool& exists) {
  exists = false;
  // Passed on to everything made inside.
  DWORD code = 0;
  auto descriptor = ownerOnlyDescriptor(L"OICI", code);
  if (!descriptor) return fileError("mkdir", path, code);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  BOOL created = CreateDirectoryW(extendedPath(path).c_str(), &attributes);
  code = GetLastError();
  if (!created) {
    exists = code == ERROR_ALREADY_EXISTS;
    return fileError("mkdir", path, code);
  }
  return {};
}

Error removeTree(const std::string& path) {
  const std::wstring full = extendedPath(path);
  DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fileError("remove", path, GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return removeFile(path);
  Error first;
  // A link to a folder is removed itself; what it points to stays.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((full + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(narrow(name));
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    for (const auto& name : names) {
      Error e = removeTree(joinPath(path, name));
      if (e && !first) first = e;
    }
  }
  if (!RemoveDirectoryW(full.c_str())) return first ? first : fileError("remove", path, GetLastError());
  return first;
}

} // namespace movinara
