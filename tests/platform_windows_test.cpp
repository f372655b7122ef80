// The platform layer's Windows side under wine: why a program did not start, the mark on a
// received file, the Downloads folder where Windows keeps it, the system's own programs, and files
// that another program holds open.

#include "platform/files.h"
#include "platform/platform_windows.h"
#include "platform/system.h"
#include "support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <fstream>

namespace movinara {
namespace {

TEST(PlatformWindows, AStartFailureSaysWhichKindOfFailureItWas) {
  const std::vector<std::pair<DWORD, Error::Kind>> cases{
      {ERROR_FILE_NOT_FOUND, Error::Kind::missing},
      {ERROR_PATH_NOT_FOUND, Error::Kind::missing},
      {225, Error::Kind::blocked}, // an antivirus found a virus
      {226, Error::Kind::blocked}, // ... and removed it
      {ERROR_ACCESS_DISABLED_BY_POLICY, Error::Kind::blocked},
      {4551, Error::Kind::blocked}, // an application control policy
      {4556, Error::Kind::blocked}, // Smart App Control's reputation check
      {4580, Error::Kind::blocked},
      {ERROR_ACCESS_DENIED, Error::Kind::denied},
      {ERROR_BAD_EXE_FORMAT, Error::Kind::notStarted},
      {ERROR_NOT_ENOUGH_MEMORY, Error::Kind::notStarted},
  };
  for (const auto& [code, kind] : cases) {
    SCOPED_TRACE(code);
    const Error error = startFailure(code);
    EXPECT_EQ(error.kind(), kind);
    EXPECT_FALSE(error.message().empty());
  }
}

// The mark where the file system keeps named streams; elsewhere (wine's, a FAT32 stick) the file is
// stored unchanged and nothing appears beside it.
TEST(PlatformWindows, AReceivedFileIsMarkedAsFromAnotherDeviceWhereTheFileSystemAllows) {
  test::Sandbox box;
  const std::string file = joinPath(box.path(), "kurulum ç.exe");
  std::ofstream(test::fromUtf8(file), std::ios::binary) << "MZ";
  markFromAnotherDevice(file);
  markFromAnotherDevice(joinPath(box.path(), "yok.exe"));
  EXPECT_EQ(box.read("kurulum ç.exe"), "MZ");
  EXPECT_EQ(box.names(), std::vector<std::string>{"kurulum ç.exe"});
  DWORD flags = 0;
  const std::wstring root = wide(box.path().substr(0, 3));
  ASSERT_TRUE(GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
  if ((flags & FILE_NAMED_STREAMS) != 0) {
    std::ifstream stream(test::fromUtf8(file + ":Zone.Identifier"), std::ios::binary);
    const std::string mark{std::istreambuf_iterator<char>(stream), {}};
    EXPECT_EQ(mark, "[ZoneTransfer]\r\nZoneId=3\r\n");
  }
}

// A Downloads folder moved elsewhere, as Windows records it for the user.
TEST(PlatformWindows, TheDownloadsFolderIsWhereWindowsKeepsIt) {
  test::Sandbox box;
  const std::string moved = joinPath(box.path(), "OneDrive Çağrı\\İndirilenler");
  std::optional<std::string> found;
  {
    test::MovedDownloads downloads(test::fromUtf8(moved));
    found = downloadsFolder();
  }
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, moved);
  // Back where it was once the test is over.
  EXPECT_NE(downloadsFolder(), found);
}

TEST(PlatformWindows, SystemProgramsComeFromTheSystemFolder) {
  wchar_t folder[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH + 1);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(systemProgram("netsh.exe"), joinPath(narrow(std::wstring_view(folder, n)), "netsh.exe"));
  EXPECT_EQ(systemProgram("rundll32.exe"), joinPath(narrow(std::wstring_view(folder, n)), "rundll32.exe"));
}

// Everything that openForReading gives, read to the end.
std::string readAll(File& file) {
  std::string content;
  std::array<char, 4096> buffer{};
  for (;;) {
    Error error;
    const std::size_t n = file.read(buffer, error);
    EXPECT_FALSE(error) << error.message();
    if (error || n == 0) return content;
    content.append(buffer.data(), n);
  }
}

// Windows keeps a reader out unless it shares what the file's other holders do with it: Word and
// Excel hold a document they show for reading and writing and let others read, a program that
// writes a file shares it with readers, one that renames or removes a file holds it for deletion.
TEST(PlatformWindows, AFileThatAnotherProgramHoldsOpenCanBeRead) {
  struct Holder {
    const char* who;
    DWORD access;
    DWORD share;
  };
  const std::array<Holder, 3> holders{{
      {"a document open in Word", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ},
      {"a file being written", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE},
      {"a file about to be renamed", GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE},
  }};
  for (const auto& [who, access, share] : holders) {
    SCOPED_TRACE(who);
    test::Sandbox box;
    const std::string path = joinPath(box.path(), "Bütçe 2025.xlsx");
    std::ofstream(test::fromUtf8(path), std::ios::binary) << "PK\x03\x04 tablo";
    OwnedHandle other;
    other.handle =
        CreateFileW(wide(path).c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other.handle, INVALID_HANDLE_VALUE) << GetLastError();
    Error error;
    File file = openForReading(path, error);
    EXPECT_TRUE(file.isOpen()) << error.message();
    if (file.isOpen()) {
      EXPECT_EQ(readAll(file), "PK\x03\x04 tablo");
    }
  }
}

// A file that is being read can be removed meanwhile, as the staging copies are when a share makes
// way for another or the program ends while a phone still downloads one: the reader keeps its
// bytes, and the file goes once it lets go.
TEST(PlatformWindows, AFileBeingReadCanBeRemoved) {
  test::Sandbox box;
  const std::string path = joinPath(box.path(), "rapor.pdf");
  std::ofstream(test::fromUtf8(path), std::ios::binary) << "%PDF-1.7";
  Error error;
  File file = openForReading(path, error);
  ASSERT_TRUE(file.isOpen()) << error.message();
  const Error removed = removeFile(path);
  EXPECT_FALSE(removed) << removed.message();
  EXPECT_EQ(readAll(file), "%PDF-1.7");
  file.close();
  EXPECT_TRUE(box.names().empty());
}

} // namespace
} // namespace movinara
