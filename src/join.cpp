#include "join.h"

#include "files.h"
#include "network.h"
#include "processes.h"
#include "server.h"
#include "system.h"
#include "text.h"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

namespace movinara {

namespace urls = boost::urls;

namespace {

constexpr std::string_view unreadable = "QR geçersiz";
constexpr std::string_view notMovinara = "Bu QR geçerli bir Movinara yerel bağlantısı değil";
constexpr std::string_view badSessionAddress = "Oturum adresi geçersiz";
constexpr std::string_view badSession = "Oturum geçersiz";
constexpr std::string_view netshFailed = "Wi-Fi bağlantısı kurulamadı. Kablosuz ağ iznini kontrol edin.";
constexpr std::string_view unreachable = "Telefon ağına erişilemedi. Wi-Fi iznini ve açık paylaşımı kontrol edin.";
constexpr std::string_view linked = "Bağlandı · aktarım sayfasını açın";
constexpr std::string_view linkEnded = "Telefonla bağlantı sona erdi";

// Probes of the phone's page before giving up on reaching it.
constexpr int reachabilityProbes = 40;
// Probes of the link before the joining task stops watching it anyway.
constexpr int supervisionCycles = 1800;
// Failed probes in a row that end the link.
constexpr int missesToEnd = 5;

bool hasNulOrLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

bool privateV4(std::uint32_t address) { return isPrivateAddress(asio::ip::address(asio::ip::address_v4(address))); }

// Whether the URL's host is an IP address literal in a private range: RFC 1918 for IPv4,
// fc00::/7 (RFC 4193) for IPv6, an IPv4-mapped IPv6 address counting as its IPv4 address.
bool privateHost(const urls::url_view& url) {
  switch (url.host_type()) {
  case urls::host_type::ipv4: {
    auto address = url.host_ipv4_address();
    // Only the canonical dotted form: "010.0.0.1" means 8.0.0.1 to some readers.
    if (address.to_string() != std::string_view(url.encoded_host_address())) return false;
    return privateV4(address.to_uint());
  }
  case urls::host_type::ipv6: {
    auto address = url.host_ipv6_address();
    auto bytes = address.to_bytes();
    if (address.is_v4_mapped())
      return privateV4(std::uint32_t{bytes[12]} << 24 | std::uint32_t{bytes[13]} << 16 | std::uint32_t{bytes[14]} << 8 |
                       std::uint32_t{bytes[15]});
    return (bytes[0] & 0xFE) == 0xFC;
  }
  default:
    return false;
  }
}

bool sessionCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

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

// Probes the phone's page, one HTTP GET at a time, straight to the address in its URL.
class Prober {
public:
  Prober(const std::string& url, Clock::duration limit) : limit_(limit) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) return;
    const urls::url_view& u = *parsed;
    asio::ip::address address;
    if (u.host_type() == urls::host_type::ipv4) {
      address = asio::ip::address_v4(u.host_ipv4_address().to_uint());
    } else if (u.host_type() == urls::host_type::ipv6) {
      auto v6 = asio::ip::address_v6(u.host_ipv6_address().to_bytes());
      // Connect to a mapped IPv4 address over IPv4, which needs no dual-stack socket.
      if (v6.is_v4_mapped()) address = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
      else address = v6;
    } else {
      return;
    }
    unsigned short port = 80;
    if (!u.port().empty()) {
      if (u.port_number() == 0) return;
      port = u.port_number();
    }
    endpoint_ = asio::ip::tcp::endpoint(address, port);
    host_ = u.encoded_host_and_port();
    target_ = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query()) target_ += "?" + std::string(u.encoded_query());
  }

  // The status code of one response, or 0 when none arrived within the limit. Redirects are not
  // followed, and the body is left unread.
  int probe() {
    if (!endpoint_) return 0;
    int status = 0;
    asio::co_spawn(io_, request(status), asio::detached);
    io_.restart();
    io_.run();
    return status;
  }

private:
  asio::awaitable<void> request(int& status) {
    auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream stream(executor);
    // One deadline for everything that follows: connecting, sending and the response header.
    stream.expires_after(limit_);
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await stream.async_connect(*endpoint_, token);
    if (ec) co_return;
    http::request<http::empty_body> get{http::verb::get, target_, 11};
    get.set(http::field::host, host_);
    co_await http::async_write(stream, get, token);
    if (ec) co_return;
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> response;
    co_await http::async_read_header(stream, buffer, response, token);
    if (ec) co_return;
    status = response.get().result_int();
  }

  asio::io_context io_;
  Clock::duration limit_;
  std::optional<asio::ip::tcp::endpoint> endpoint_;
  std::string host_;
  std::string target_;
};

} // namespace

Error validPair(const Pair& record) {
  auto parsed = urls::parse_uri_reference(record.URL);
  if (!parsed) return Error(std::string(unreadable));
  const urls::url_view& url = *parsed;

  const bool usable = record.Kind == "movinara" && record.Version == 1 && !record.SSID.empty() &&
                      record.SSID.size() <= 32 && record.Password.size() >= 8 && record.Password.size() <= 63 &&
                      !hasNulOrLineBreak(record.SSID) && !hasNulOrLineBreak(record.Password) &&
                      url.scheme_id() == urls::scheme::http && privateHost(url) && !url.has_userinfo() &&
                      url.encoded_query().empty() && url.encoded_fragment().empty();
  if (!usable) return Error(std::string(notMovinara));

  const std::string path = url.path();
  std::string_view session = path;
  while (session.starts_with('/')) session.remove_prefix(1);
  while (session.ends_with('/')) session.remove_suffix(1);
  if (session.find('/') != std::string_view::npos || session.size() < 32 || session.size() > 64)
    return Error(std::string(badSessionAddress));
  for (char c : session)
    if (!sessionCharacter(c)) return Error(std::string(badSession));
  return {};
}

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

void join(app& a, const Pair& record, Clock::duration pause, Clock::duration limit) {
  Error error;
  std::function<void()> deleteProfile = connectWifi(record, error);
  if (error) {
    a.setError(error);
    return;
  }

  // stop runs it too, from another task; whoever comes second waits until the profile is gone.
  auto once = std::make_shared<std::once_flag>();
  const std::function<void()> clean = [once, deleteProfile = std::move(deleteProfile)] {
    std::call_once(*once, deleteProfile);
  };
  {
    std::lock_guard lock(a.mu);
    a.cleanup = clean;
  }
  struct AtEnd {
    const std::function<void()>& run;
    ~AtEnd() { run(); }
  } atEnd{clean};

  Prober prober(record.URL + "state", limit);
  bool answered = false;
  for (int i = 0; i < reachabilityProbes && !answered; ++i) {
    answered = prober.probe() == 200;
    if (!answered) std::this_thread::sleep_for(pause);
  }
  if (!answered) {
    a.setError(Error(std::string(unreachable)));
    return;
  }

  {
    std::lock_guard lock(a.mu);
    a.link = record.URL;
    a.status = linked;
  }

  int misses = 0;
  for (int cycle = 0; cycle < supervisionCycles; ++cycle) {
    std::this_thread::sleep_for(pause);
    ++misses;
    const bool reached = prober.probe() == 200;
    if (reached) misses = 0;
    bool ended = false;
    {
      std::lock_guard lock(a.mu);
      ended = a.closed;
      // Files move between the browser and the phone without passing through this program; an
      // answering phone is what tells that the share is in use.
      if (reached) a.last = a.now();
    }
    if (ended || misses >= missesToEnd) break;
  }
  a.stop(linkEnded);
}

} // namespace movinara
