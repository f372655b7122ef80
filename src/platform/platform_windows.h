#pragma once

// What the Windows files of the platform layer share: UTF-8 and UTF-16 texts, system error texts, owned handles.

#include "platform/error.h"

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace movinara {

// UTF-8 to UTF-16, for the API edge, and back.
std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's message for an error code, in UTF-8, without the trailing line break.
Error systemError(DWORD code);

// The value of an environment variable; none when unset.
std::optional<std::wstring> variable(const wchar_t* name);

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

} // namespace movinara
