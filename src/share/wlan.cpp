#include "share/wlan.h"

#include "platform/files.h"
#include "platform/processes.h"
#include "platform/secret.h"
#include "platform/system.h"
#include "platform/text.h"

namespace movinara {

namespace {

constexpr std::string_view netshFailed = "Wi-Fi bağlantısı kurulamadı. Kablosuz ağ iznini kontrol edin.";

// The WLAN profile (schema version 1) for a WPA2-Personal network, joined only when asked.
std::string profileDocument(std::string_view name, const Pair& record) {
  std::string document = R"(<?xml version="1.0"?>)"
                         R"(<WLANProfile xmlns="http://www.microsoft.com/networking/WLAN/profile/v1"><name>)";
  document += name;
  document += "</name><SSIDConfig><SSID><name>";
  document += escapeXML(record.SSID);
  document += "</name></SSID></SSIDConfig><connectionType>ESS</connectionType><connectionMode>manual</connectionMode>"
              "<MSM><security><authEncryption><authentication>WPA2PSK</authentication><encryption>AES</encryption>"
              "<useOneX>false</useOneX></authEncryption><sharedKey><keyType>passPhrase</keyType>"
              "<protected>false</protected><keyMaterial>";
  document += escapeXML(record.Password);
  document += "</keyMaterial></sharedKey></security></MSM></WLANProfile>";
  return document;
}

// A new folder that only the user can open, in the temporary folder, for the profile document.
std::string createProfileFolder(Error& error) {
  const std::string parent = tempFolder();
  for (int attempt = 0;; ++attempt) {
    std::string path = joinPath(parent, "Movinara-wifi-" + secret().substr(0, 16));
    error = createPrivateFolder(path);
    if (!error) return path;
    if (error.kind() != Error::Kind::exists || attempt >= 100) return {};
  }
}

// Removes the folder and everything in it when it goes out of scope.
struct FolderRemover {
  std::string path;
  explicit FolderRemover(std::string folder) : path(std::move(folder)) {}
  FolderRemover(const FolderRemover&) = delete;
  FolderRemover& operator=(const FolderRemover&) = delete;
  ~FolderRemover() { removeTree(path); }
};

std::vector<std::string> deleteStep(const std::string& name) { return {"delete", "profile", "name=" + name}; }

} // namespace

std::string escapeXML(std::string_view text) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [c, length] = nextCharacter(text);
    if (length == 0) {
      out += replacement;
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&#34;";
      break;
    case '\'':
      out += "&#39;";
      break;
    case '\t':
      out += "&#x9;";
      break;
    case '\n':
      out += "&#xA;";
      break;
    case '\r':
      out += "&#xD;";
      break;
    default:
      if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) out += replacement;
      else out += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return out;
}

Error runNetsh(const std::vector<std::string>& args) {
  std::vector<std::string> line{"wlan"};
  line.insert(line.end(), args.begin(), args.end());
  Error error;
  ProgramRun run = runCollectingOutput("netsh.exe", line, error);
  // netsh reports some failures only as an error code in its text, with exit status 0.
  if (error || run.status != 0 || run.output.find("0x") != std::string::npos) return Error(std::string(netshFailed));
  return {};
}

std::function<void()> connectWifi(const Pair& record, Error& error) {
  const std::string name = "Movinara-" + secret().substr(0, 12);
  const std::string document = profileDocument(name, record);

  const std::string folder = createProfileFolder(error);
  if (error) return {};
  // The document holds the passphrase: it goes on every way out.
  FolderRemover remover{folder};
  const std::string file = joinPath(folder, "profile.xml");
  if ((error = writePrivateFile(file, document))) return {};

  if ((error = runNetsh({"add", "profile", "filename=" + file, "user=current"}))) return {};
  if ((error = runNetsh({"connect", "name=" + name, "ssid=" + record.SSID}))) {
    runNetsh(deleteStep(name));
    return {};
  }
  return [name] { runNetsh(deleteStep(name)); };
}

} // namespace movinara
