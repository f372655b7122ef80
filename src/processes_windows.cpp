#include "processes.h"

#include "platform_windows.h"

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

namespace movinara {

namespace {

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

} // namespace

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

} // namespace movinara
