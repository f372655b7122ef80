#include "share/join.h"

#include "share/wlan.h"

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

namespace movinara {

namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;

namespace {

constexpr std::string_view unreachable = "Telefon ağına erişilemedi. Wi-Fi iznini ve açık paylaşımı kontrol edin.";
constexpr std::string_view linked = "Bağlandı · aktarım sayfasını açın";
constexpr std::string_view linkEnded = "Telefonla bağlantı sona erdi";

// Probes of the phone's page before giving up on reaching it.
constexpr int reachabilityProbes = 40;
// Probes of the link before the joining task stops watching it anyway.
constexpr int supervisionCycles = 1800;
// Failed probes in a row that end the link.
constexpr int missesToEnd = 5;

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

  // The status code of one response, or 0 when none arrived within the limit (or the task was
  // cancelled). Redirects are not followed, and the body is left unread.
  asio::awaitable<int> probe() {
    if (!endpoint_) co_return 0;
    auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream stream(executor);
    // One deadline for everything that follows: connecting, sending and the response header.
    stream.expires_after(limit_);
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await stream.async_connect(*endpoint_, token);
    if (ec) co_return 0;
    http::request<http::empty_body> get{http::verb::get, target_, 11};
    get.set(http::field::host, host_);
    co_await http::async_write(stream, get, token);
    if (ec) co_return 0;
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> response;
    co_await http::async_read_header(stream, buffer, response, token);
    if (ec) co_return 0;
    co_return response.get().result_int();
  }

private:
  Clock::duration limit_;
  std::optional<asio::ip::tcp::endpoint> endpoint_;
  std::string host_;
  std::string target_;
};

// Waits for the pause, or less if the task is cancelled meanwhile.
asio::awaitable<void> pauseFor(Clock::duration pause) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, pause);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

} // namespace

asio::awaitable<void> join(std::shared_ptr<Share> share, Pair record, Clock::duration pause, Clock::duration limit) {
  Tasks& tasks = share->tasks();
  // Every blocking operation is named before it is awaited: GCC 12 may destroy the temporaries of
  // a co_await expression twice.
  auto connecting = tasks.blocking([&record, &tasks] {
    Error error;
    // A share stopped meanwhile need not wait for the interface; the clean-up below still runs.
    std::function<void()> deleteProfile =
        connectWifi(record, error, ConnectWatch{.stopped = [&tasks] { return tasks.cancelled(); }});
    return std::pair{deleteProfile, error};
  });
  auto connected = co_await std::move(connecting);
  if (connected.second) {
    share->setError(connected.second);
    co_return;
  }

  // stop runs it too, from another task; whoever comes second waits until the profile is gone.
  auto once = std::make_shared<std::once_flag>();
  const std::function<void()> clean = [once, deleteProfile = std::move(connected.first)] {
    std::call_once(*once, deleteProfile);
  };
  share->holdCleanup(clean);
  auto deleted = [&tasks, &clean]() -> asio::awaitable<void> {
    auto deleting = tasks.blocking([&clean] {
      clean();
      return true;
    });
    co_await std::move(deleting);
  };

  Prober prober(record.URL + "state", limit);
  bool answered = false;
  for (int i = 0; i < reachabilityProbes && !answered; ++i) {
    answered = co_await prober.probe() == 200;
    // A share stopped meanwhile gives up at once.
    if (!answered && tasks.cancelled()) break;
    if (!answered) co_await pauseFor(pause);
  }
  if (!answered) {
    if (!tasks.cancelled()) share->setError(Error(std::string(unreachable)));
    co_await deleted();
    co_return;
  }

  share->publishLink(record.URL, linked);

  int misses = 0;
  for (int cycle = 0; cycle < supervisionCycles; ++cycle) {
    co_await pauseFor(pause);
    ++misses;
    const bool reached = co_await prober.probe() == 200;
    if (reached) {
      misses = 0;
      // Files move between the browser and the phone without passing through this program; an
      // answering phone is what tells that the share is in use.
      share->touch();
    }
    if (share->closed() || misses >= missesToEnd) break;
  }
  share->stop(linkEnded);
  co_await deleted();
}

} // namespace movinara
