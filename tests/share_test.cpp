// Shares served by the PC, end to end over real HTTP on loopback: the stand-in companion
// ("Hotspot.exe" next to the test executable) reports 127.0.0.1 as the temporary network's address.

#include "http/assets.h"
#include "http/ranges.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/system.h"
#include "share/control.h"
#include "share/crc32.h"
#include "share/hosting.h"
#include "share/storage.h"
#include "share/transfer.h"
#include "share/zip.h"
#include "support.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace movinara {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Response;

boost::json::object parse(const Response& r) { return boost::json::parse(r.body()).as_object(); }

// A download that the test reads at its own pace, through a small receive buffer, so that the
// server cannot send much more than has been read; closing it cuts the download.
class HeldDownload {
public:
  HeldDownload(const std::string& address, const std::string& target, int receiveBuffer = 16 * 1024) : socket_(io_) {
    socket_.open(asio::ip::tcp::v4());
    socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    auto colon = address.find(':');
    socket_.connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))});
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
    asio::write(socket_, asio::buffer(request));
  }
  // Reads this many more bytes (header included).
  void read(std::size_t count) {
    std::vector<char> some(count);
    asio::read(socket_, asio::buffer(some));
  }
  // Reads to the end of the reply, which ends the connection, and closes it, as its reply asks.
  void readAll() {
    std::array<char, 65536> some;
    boost::system::error_code ec;
    while (!ec) socket_.read_some(asio::buffer(some), ec);
    socket_.close();
  }
  // As a link that breaks: the connection is reset, whatever the system's close would do with the
  // bytes still unread.
  void cut() {
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
  }

private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// Whether a connection that its peer reset reads as reset here (wine reads it as closed in order).
bool resetsReadAsResets() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  client.set_option(asio::socket_base::linger(true, 0));
  client.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::array<char, 16> some;
  boost::system::error_code ec;
  server.read_some(asio::buffer(some), ec);
  return ec == asio::error::connection_reset;
}

struct Share : ::testing::Test {
  test::Sandbox sandbox;
  app a;
  std::unique_ptr<test::TestServer> control;
  std::string address; // the transfer server's
  std::string prefix;  // "/" share token "/"

  // How far the state's clock runs ahead of the real one.
  std::atomic<Clock::rep> skew{0};

  Share() {
    a.token = secret();
    a.now = [this] { return Clock::now() + Clock::duration(skew.load()); };
    a.dir = test::utf8(test::fromUtf8(sandbox.path()) / "Downloads" / "Movinara");
    a.staging = test::utf8(test::fromUtf8(sandbox.path()) / "staging");
    a.finishDelay = 300ms;
    a.exitProcess = [] {};
    control = std::make_unique<test::TestServer>(controlSettings(),
                                                 [this](Exchange& ex) { return movinara::control(a, ex); });
    a.origin = "http://" + control->address();
    a.executors = control->executors();
    a.begin(a.now());
    std::ofstream(fs::path(test::fromUtf8(sandbox.path())) / "reply") << R"({"ok":true,"ip":"127.0.0.1"})";
    setEnvironment("MOVINARA_COMPANION_ACTION", "reply");
    setEnvironment("MOVINARA_COMPANION_REPLY", test::utf8(test::fromUtf8(sandbox.path()) / "reply"));
    setEnvironment("MOVINARA_COMPANION_RECORD", test::utf8(test::fromUtf8(sandbox.path()) / "record"));
    setEnvironment("MOVINARA_COMPANION_DELAY", "");
    setEnvironment("MOVINARA_COMPANION_BEAT", "");
    setEnvironment("MOVINARA_COMPANION_LOSE", "");
    setEnvironment("MOVINARA_COMPANION_LINGER", "");
  }
  ~Share() override {
    a.stop("Kapandı");
    const bool companion = view().hotspot != nullptr;
    // The companion ends once its input is closed; it writes its record then.
    if (companion) test::waitFor([this] { return fs::exists(test::fromUtf8(sandbox.path()) / "record"); }, 5s);
    // The transfer server runs on the control server's threads: the ended share lets it go first.
    test::run(a.executors.io, a.reset());
    std::error_code ec;
    fs::remove_all(test::fromUtf8(a.staging), ec);
  }

  ShareState view() { return a.share()->view(); }

  Response controlPost(const std::string& rest, const std::string& body, test::Headers headers = {}) {
    headers.emplace_back("Origin", a.origin);
    return test::request(control->address(), http::verb::post, "/" + a.token + "/" + rest, headers, body);
  }

  std::string status() { return view().status; }

  // Opens a share through the control route and waits for its link.
  void open(const std::string& mode) {
    auto r = controlPost("host", R"({"mode":")" + mode + R"(","ip":""})");
    ASSERT_EQ(r.result_int(), 202) << r.body();
    ASSERT_EQ(r.body(), "{\"ok\":true}\n");
    std::string link;
    ASSERT_TRUE(test::waitFor([&] {
      link = view().link;
      return !link.empty();
    }));
    EXPECT_EQ(status(), "Hazır · telefonla QR kodunu okutun");
    auto slash = link.find('/', 7);
    address = link.substr(7, slash - 7);
    prefix = link.substr(slash);
    EXPECT_EQ(link, "http://" + address + prefix);
    EXPECT_TRUE(address.starts_with("127.0.0.1:")) << link;
    EXPECT_EQ(prefix.size(), 50u);
  }

  Response get(const std::string& rest) { return test::request(address, http::verb::get, prefix + rest); }
  Response post(const std::string& rest, test::Headers headers = {}, const std::string& body = {}) {
    headers.emplace_back("Origin", "http://" + address);
    return test::request(address, http::verb::post, prefix + rest, headers, body);
  }
  Response sendFile(const std::string& name, const std::string& body, const std::string& batch = "batch-0001",
                    const std::string& count = "3") {
    return post("upload", {{"X-File-Name", name}, {"X-Batch-Id", batch}, {"X-Batch-Count", count}}, body);
  }
};

TEST_F(Share, HostRouteChecksTheRequestBeforeClaimingTheMode) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const std::array cases{
      Case{"", 400, R"({"error":"Geçersiz istek"})"},
      Case{R"({"mode":"receive","port":1})", 400, R"({"error":"Geçersiz istek"})"},
      Case{R"({"mode":"Send"})", 400, R"({"error":"Geçersiz yön"})"},
      Case{R"({"mode":"send","ip":""})", 400, R"({"error":"Önce dosya seçin"})"},
  };
  for (const auto& c : cases) {
    auto r = controlPost("host", c.body);
    EXPECT_EQ(r.result_int(), c.status) << c.body;
    EXPECT_EQ(r.body(), c.reply + "\n") << c.body;
  }
  EXPECT_EQ(view().mode, Mode::none);
  open("receive");
  auto again = controlPost("host", R"({"MODE":"receive"})");
  EXPECT_EQ(again.result_int(), 409);
  EXPECT_EQ(again.body(), "{\"error\":\"Bir paylaşım zaten açık\"}\n");
}

TEST_F(Share, AGivenAddressMustBeAPrivateAddressOfThisPC) {
  for (const std::string ip : {"127.0.0.1", "10.254.253.252", "169.254.1.1", "fd00::1234:5678"}) {
    // Through the route, whose task may fail before the route has answered.
    auto r = controlPost("host", R"({"mode":"receive","ip":")" + ip + "\"}");
    ASSERT_EQ(r.result_int(), 202) << ip << " " << r.body();
    a.share()->tasks().join();
    EXPECT_EQ(status(), "Bilgisayara ait yerel bir ağ seçilmedi") << ip;
    EXPECT_EQ(view().mode, Mode::none) << ip;
    EXPECT_FALSE(view().closed);
  }
  // Every private address of the machine passes, written canonically; with a leading zero it fails.
  for (const std::string& entry : interfaceAddresses()) {
    auto ip = entry.substr(0, entry.find('/'));
    auto parsed = asio::ip::make_address(ip);
    EXPECT_EQ(isLocalPrivateAddress(ip), isPrivateAddress(parsed)) << ip;
    if (parsed.is_v4()) {
      EXPECT_FALSE(isLocalPrivateAddress("0" + ip)) << ip;
    }
  }
}

TEST_F(Share, ReceivesABatchFinishesAndStopsFourSecondsLater) {
  open("receive");
  auto page = get("");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(get("state").body(), R"({"complete":false,"files":[],"finished":false,)"
                                 R"("message":"Dosyalar doğrudan bilgisayara aktarılır","results":{},"sending":false})"
                                 "\n");
  EXPECT_EQ(post("finish").result_int(), 409);

  const std::array<std::pair<std::string, std::string>, 3> files{{
      {"rapor.pdf", std::string(300000, 'r')},
      {"%C3%B6zet%20%F0%9F%98%80.txt", "özet"},
      {"foto.jpg", std::string(1, '\0') + "jpeg"},
  }};
  std::vector<std::string> ids;
  for (const auto& [name, body] : files) {
    auto r = sendFile(name, body);
    ASSERT_EQ(r.result_int(), 200) << r.body();
    auto reply = parse(r);
    EXPECT_EQ(reply["bytes"].as_int64(), static_cast<std::int64_t>(body.size()));
    ids.emplace_back(reply["id"].as_string());
    EXPECT_TRUE(r.body().starts_with("{\"bytes\":"));
  }
  const fs::path dir = test::fromUtf8(a.dir);
  EXPECT_EQ(test::readFile(dir / "rapor.pdf"), files[0].second);
  EXPECT_EQ(test::readFile(dir / test::fromUtf8("özet 😀.txt")), "özet");
  EXPECT_EQ(test::readFile(dir / "foto.jpg"), files[2].second);

  auto state = parse(get("state"));
  EXPECT_TRUE(state["complete"].as_bool());
  EXPECT_TRUE(state["files"].as_array().empty());
  for (const auto& id : ids) EXPECT_EQ(state["results"].as_object()[id].as_string(), "accepted");
  EXPECT_EQ(sendFile("fourth.txt", "4").result_int(), 409);

  auto finishedAt = Clock::now();
  EXPECT_EQ(post("finish").body(), "{\"ok\":true}\n");
  EXPECT_EQ(post("finish").body(), "{\"ok\":true}\n");
  EXPECT_TRUE(parse(get("state"))["finished"].as_bool());
  EXPECT_EQ(sendFile("late.txt", "x").result_int(), 409);
  ASSERT_TRUE(test::waitFor([this] { return status() == "Tamamlandı · geçici bağlantı kapandı"; }));
  EXPECT_GE(Clock::now() - finishedAt, 250ms);
  // The companion was told to end its network, and the listener no longer takes connections.
  EXPECT_TRUE(test::waitFor([this] { return fs::exists(test::fromUtf8(sandbox.path()) / "record"); }));
  // (Another test's server may have taken the port since; it would not answer for this share.)
  asio::io_context io;
  asio::ip::tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect({asio::ip::make_address("127.0.0.1"),
                 static_cast<unsigned short>(std::stoi(address.substr(address.find(':') + 1)))},
                ec);
  if (!ec) {
    http::request<http::empty_body> request(http::verb::get, prefix + "state", 11);
    request.set(http::field::host, address);
    http::write(probe, request, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    if (!ec) http::read(probe, buffer, reply, ec);
    EXPECT_TRUE(ec || reply.result() != http::status::ok) << "the listener is still open";
  }
}

TEST_F(Share, SendsPreparedFilesWithReceipts) {
  const std::array<std::pair<std::string, std::string>, 2> files{{
      {"bir.txt", "birinci dosya"},
      {"İki ğüş \"belge\".bin", std::string(700000, '\x7f')},
  }};
  for (const auto& [name, body] : files)
    ASSERT_EQ(controlPost("prepare", body, {{"X-File-Name", name}}).result_int(), 200);
  open("send");
  EXPECT_EQ(controlPost("prepare", "x", {{"X-File-Name", "x"}}).result_int(), 409);

  auto state = parse(get("state"));
  EXPECT_TRUE(state["sending"].as_bool());
  auto offered = state["files"].as_array();
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(sendFile("no.txt", "x").result_int(), 409);
  for (std::size_t i = 0; i < 2; ++i) {
    std::string id(offered[i].as_object()["id"].as_string());
    const std::string name(offered[i].as_object()["name"].as_string());
    const auto size = static_cast<std::int64_t>(files[i].second.size());
    // Until it has been downloaded, a prepared file counts as stored but not sent.
    auto record = parse(get("state"))["files"].as_array()[i].as_object();
    EXPECT_EQ(record["sent"], false);
    EXPECT_EQ(record["loaded"], size);
    EXPECT_EQ(post("received", {{"X-File-Id", id}}).result_int(), 409);
    EXPECT_EQ(post("finish").body(), "{\"error\":\"Aktarım sürüyor\"}\n");
    auto r = get("file/" + id);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r[http::field::content_type], "application/octet-stream");
    EXPECT_EQ(r[http::field::content_length], std::to_string(files[i].second.size()));
    EXPECT_EQ(r[http::field::content_disposition], contentDisposition(name));
    EXPECT_EQ(r.body(), files[i].second);
    // The body can reach this client a moment before the handler sees the write end, as a phone's
    // page that then polls "state" until the file shows sent.
    EXPECT_TRUE(test::waitFor([&] {
      record = parse(get("state"))["files"].as_array()[i].as_object();
      return record["sent"] == true;
    }));
    EXPECT_EQ(record["loaded"], size);
    EXPECT_EQ(record["downloaded"], false);
    EXPECT_EQ(post("received", {{"X-File-Id", id}}).body(), "{\"ok\":true}\n");
    EXPECT_EQ(post("received", {{"X-File-Id", id}}).body(), "{\"ok\":true}\n");
  }
  state = parse(get("state"));
  EXPECT_TRUE(state["complete"].as_bool());
  EXPECT_TRUE(state["files"].as_array()[1].as_object()["downloaded"].as_bool());
  EXPECT_EQ(post("received", {{"X-File-Id", "0000000000000000"}}).body(), "{\"error\":\"Alındı onayı bekleniyor\"}\n");
  EXPECT_EQ(post("finish").body(), "{\"ok\":true}\n");
  EXPECT_EQ(get("file/" + std::string(offered[0].as_object()["id"].as_string())).result_int(), 404);
}

TEST_F(Share, GuardChecksHostTokenAndOrigin) {
  open("receive");
  const std::string ip = address.substr(0, address.find(':'));
  const std::string port = address.substr(address.find(':'));
  const std::string otherPort = std::to_string(std::stoi(port.substr(1)) % 65535 + 1);
  const std::string lost = "{\"error\":\"Oturum bulunamadı\"}\n";
  const std::string badOrigin = "{\"error\":\"Geçersiz kaynak\"}\n";
  struct Case {
    http::verb method;
    std::string host;
    std::string target;
    std::string origin;
    int status;
    std::string body; // "*" for any
  };
  const std::vector<Case> cases{
      {http::verb::get, ip, prefix + "state", "-", 403, lost},
      {http::verb::get, "localhost" + address.substr(address.find(':')), prefix + "state", "-", 403, lost},
      {http::verb::get, "[::1]" + port, prefix + "state", "-", 403, lost},
      {http::verb::get, "127.1" + port, prefix + "state", "-", 403, lost},
      {http::verb::get, ip + "." + port, prefix + "state", "-", 403, lost},
      {http::verb::get, address + ".", prefix + "state", "-", 403, lost},
      {http::verb::get, address, prefix.substr(0, prefix.size() - 1), "-", 403, lost},
      {http::verb::get, address, prefix.substr(0, 48) + "/state", "-", 403, lost},
      {http::verb::get, address, prefix.substr(0, 49) + "0/state", "-", 403, lost},
      // (Not "/" + text: GCC 12 warns wrongly of an overlapping copy there when it optimises.)
      {http::verb::get, address, prefix.substr(0, 25) + "/state", "-", 403, lost},
      {http::verb::get, address, std::string(1, '/') + std::string(48, 'a') + "/state", "-", 403, lost},
      {http::verb::post, address, "/wrong/finish", "http://" + address, 403, lost},
      {http::verb::post, address, prefix + "finish", "-", 403, badOrigin},
      {http::verb::post, address, prefix + "finish", "https://" + address, 403, badOrigin},
      {http::verb::post, address, prefix + "finish", "null", 403, badOrigin},
      {http::verb::post, address, prefix + "finish", "http://" + ip + ":" + otherPort, 403, badOrigin},
      {http::verb::post, address, prefix + "finish", a.origin, 403, badOrigin},
      {http::verb::post, address, prefix + "finish", "http://" + address + "/", 403, badOrigin},
      {http::verb::get, address, prefix + "state", "-", 200, "*"},
      {http::verb::get, address, prefix + "transfer.html", "-", 404, "404 page not found\n"},
      {http::verb::get, address, prefix + "jsQR-LICENSE.txt", "-", 404, "404 page not found\n"},
      {http::verb::get, address, prefix + "index.js", "-", 404, "404 page not found\n"},
      {http::verb::get, address, prefix + "jsQR.js", "-", 404, "404 page not found\n"},
      {http::verb::get, address, prefix + "file/", "-", 404, "404 page not found\n"},
      {http::verb::put, address, prefix + "state", "-", 404, "404 page not found\n"},
      {http::verb::post, address, prefix + "state", "http://" + address, 404, "404 page not found\n"},
      {http::verb::get, address, prefix + "logo.png", "-", 200, "*"},
      {http::verb::get, address, prefix + "common.js", "-", 200, "*"},
      {http::verb::get, address, prefix + "transfer.js", "-", 200, "*"},
      {http::verb::get, address, prefix + "style.css", "-", 200, "*"},
  };
  for (const auto& c : cases) {
    test::Headers headers{{"Host", c.host}};
    if (c.origin != "-") headers.emplace_back("Origin", c.origin);
    auto r = test::request(address, c.method, c.target, headers);
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target + " Host " + c.host);
    EXPECT_EQ(r.result_int(), c.status);
    if (c.body != "*") {
      EXPECT_EQ(r.body(), c.body);
    }
    test::expectSecurityHeaders(r);
    EXPECT_EQ(r.keep_alive(), c.status != 403);
  }
  auto twice = test::request(address, http::verb::post, prefix + "finish",
                             {{"Origin", "http://" + address}, {"Origin", "http://" + address}});
  EXPECT_EQ(twice.result_int(), 403);
  EXPECT_EQ(twice.body(), badOrigin);
  EXPECT_FALSE(twice.keep_alive());
  auto head = test::request(address, http::verb::head, prefix);
  EXPECT_EQ(head.result_int(), 404);
  const std::array<std::pair<std::string, std::string>, 4> served{{
      {"logo.png", "image/png"},
      {"common.js", "text/javascript"},
      {"transfer.js", "text/javascript"},
      {"style.css", "text/css; charset=utf-8"},
  }};
  for (const auto& [name, type] : served) {
    auto r = get(name);
    EXPECT_EQ(r[http::field::content_type], type) << name;
    EXPECT_EQ(r.body(), *findAsset(name)) << name;
  }
}

TEST_F(Share, AdmitsOnlyOneBatchWithinItsLimits) {
  open("receive");
  const std::string id8 = "12345678";
  struct Case {
    std::string count; // "-" for none
    std::string batch;
    int status;
  };
  const std::vector<Case> cases{
      {"0", id8, 409},
      {"21", id8, 409},
      {"abc", id8, 409},
      {"-", id8, 409},
      {"2x", id8, 409},
      {"2", "1234567", 409},
      {"2", std::string(81, 'b'), 409},
      {"+2", id8, 200},
      {"2", std::string(80, 'b'), 409},
      {"3", id8, 409},
      {"2", id8, 200},
      {"2", id8, 409},
  };
  for (const auto& c : cases) {
    test::Headers headers{{"X-Batch-Id", c.batch}, {"X-File-Name", "f.txt"}};
    if (c.count != "-") headers.emplace_back("X-Batch-Count", c.count);
    auto r = post("upload", headers, "data");
    EXPECT_EQ(r.result_int(), c.status) << c.count << " " << c.batch;
    if (c.status == 409) {
      EXPECT_EQ(r.body(), "{\"error\":\"Aktarım başlatılamadı\"}\n");
    }
  }
  EXPECT_EQ(batchCount("20"), 20);
  EXPECT_EQ(batchCount("-1"), -1);
  EXPECT_EQ(batchCount("+-1"), std::nullopt);
  EXPECT_EQ(batchCount("99999999999999999999"), std::nullopt);
}

// Opens a connection that sends an upload's headers and part of its body, then waits.
struct PendingUpload {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  PendingUpload(const std::string& address, const std::string& prefix, const std::string& batch) {
    auto colon = address.find(':');
    socket.connect({asio::ip::make_address(address.substr(0, colon)),
                    static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))});
    std::string head = "POST " + prefix + "upload HTTP/1.1\r\nHost: " + address + "\r\nOrigin: http://" + address +
                       "\r\nX-Batch-Id: " + batch + "\r\nX-Batch-Count: 3\r\nX-File-Name: slow.bin\r\n" +
                       "Content-Length: 10\r\n\r\n12345";
    asio::write(socket, asio::buffer(head));
  }
  std::string finish(bool complete) {
    boost::system::error_code ec;
    if (complete) asio::write(socket, asio::buffer(std::string("67890")), ec);
    else socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::string reply;
    char chunk[1024];
    while (!ec) {
      reply.append(chunk, socket.read_some(asio::buffer(chunk), ec));
      if (reply.find("\r\n\r\n") != std::string::npos && reply.back() == '\n') break;
    }
    return reply;
  }
};

TEST_F(Share, RefusesAThirdConcurrentUploadAndLetsAFailedOneRetry) {
  open("receive");
  PendingUpload first(address, prefix, "batch-0001");
  PendingUpload second(address, prefix, "batch-0001");
  ASSERT_TRUE(test::waitFor([this] { return view().active == 2; }));
  EXPECT_EQ(sendFile("third.txt", "3").result_int(), 409);
  EXPECT_NE(first.finish(true).find("\"bytes\":10"), std::string::npos);
  EXPECT_NE(second.finish(false).find("{\"error\":\"Dosya tam alınamadı\"}"), std::string::npos);
  EXPECT_EQ(sendFile("third.txt", "3").result_int(), 200);
  EXPECT_EQ(sendFile("retry.txt", "2").result_int(), 200);
  auto state = parse(get("state"));
  EXPECT_TRUE(state["complete"].as_bool());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(test::fromUtf8(a.dir))) names.push_back(test::utf8(e.path().filename()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"retry.txt", "slow.bin", "third.txt"}));
}

TEST_F(Share, ACutDownloadIsNotSentAndAMissingFileGives500) {
  // Larger than what the socket buffers of both ends hold, so the cut comes before the end.
  const std::string big(24 * 1024 * 1024, 'z');
  ASSERT_EQ(controlPost("prepare", big, {{"X-File-Name", "big.bin"}}).result_int(), 200);
  ASSERT_EQ(controlPost("prepare", "gone", {{"X-File-Name", "gone.txt"}}).result_int(), 200);
  const auto files = a.share()->files();
  const std::shared_ptr<item> bigFile = files[0], goneFile = files[1];
  open("send");

  {
    // More than one piece of the copy through a buffer (where the system has no sendfile), which
    // counts only whole pieces as gone out.
    HeldDownload cut(address, prefix + "file/" + bigFile->ID);
    cut.read(1024 * 1024);
  }
  ASSERT_TRUE(test::waitFor([this] { return view().active == 0; }));
  auto record = parse(get("state"))["files"].as_array()[0].as_object();
  EXPECT_EQ(record["sent"], false);
  EXPECT_GT(record["loaded"].as_int64(), 0);
  EXPECT_LT(record["loaded"].as_int64(), bigFile->Bytes);
  EXPECT_EQ(post("received", {{"X-File-Id", bigFile->ID}}).result_int(), 409);
  EXPECT_EQ(get("file/" + bigFile->ID).body(), big);
  // Confirmed once the handler has seen the whole body out, a moment after this client has it.
  EXPECT_TRUE(test::waitFor([&] { return post("received", {{"X-File-Id", bigFile->ID}}).result_int() == 200; }));

  fs::remove(test::fromUtf8(goneFile->Path));
  auto r = get("file/" + goneFile->ID);
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r.body(), "{\"error\":\"Dosya açılamadı\"}\n");
  auto now = view();
  EXPECT_EQ(now.active, 0);
  EXPECT_FALSE(now.files[1]->Sent);
  EXPECT_EQ(now.files[1]->Loaded, 4);
}

TEST_F(Share, TheStateFollowsEachDownloadAndACutRequestUndoesNoSentFile) {
  constexpr std::int64_t mib = 1024 * 1024;
  const std::string big(24 * mib, 'y');
  ASSERT_EQ(controlPost("prepare", big, {{"X-File-Name", "film.mp4"}}).result_int(), 200);
  open("send");
  auto record = [this] { return parse(get("state"))["files"].as_array()[0].as_object(); };
  const std::string id(record()["id"].as_string());
  const std::string target = prefix + "file/" + id;
  auto active = [this] { return view().active; };

  // While a download streams, "loaded" follows what has gone out (at most a mebibyte behind),
  // and "sent" waits for its end.
  HeldDownload first(address, target, 1024 * 1024);
  for (std::int64_t read : {4 * mib, 12 * mib}) {
    first.read(static_cast<std::size_t>(read - (read == 4 * mib ? 0 : 4 * mib)));
    ASSERT_TRUE(test::waitFor([&] { return record()["loaded"].as_int64() >= read - mib; })) << read;
    auto now = record();
    EXPECT_EQ(now["sent"], false);
    EXPECT_LT(now["loaded"].as_int64(), 24 * mib);
  }

  // A browser may ask twice: a later request that ends complete is not undone by the earlier one
  // being dropped.
  EXPECT_EQ(get("file/" + id).body(), big);
  EXPECT_TRUE(test::waitFor([&] { return record()["sent"] == true; }));
  EXPECT_EQ(record()["loaded"], 24 * mib);
  first.cut();
  ASSERT_TRUE(test::waitFor([&] { return active() == 0; }));
  EXPECT_EQ(record()["sent"], true);
  EXPECT_EQ(record()["loaded"], 24 * mib);
  EXPECT_EQ(post("received", {{"X-File-Id", id}}).result_int(), 200);

  // Once every byte has gone out the file stays sent: a later request cut short undoes nothing,
  // whether or not an earlier one still streams.
  HeldDownload earlier(address, target, 1024 * 1024);
  earlier.read(64 * 1024);
  {
    HeldDownload later(address, target);
    later.read(64 * 1024);
    ASSERT_TRUE(test::waitFor([&] { return active() == 2; }));
  }
  ASSERT_TRUE(test::waitFor([&] { return active() == 1; }));
  EXPECT_EQ(record()["sent"], true);
  EXPECT_EQ(record()["loaded"], 24 * mib);
  EXPECT_EQ(record()["downloaded"], true);
  earlier.readAll();
  ASSERT_TRUE(test::waitFor([&] { return active() == 0; }));
  EXPECT_EQ(record()["sent"], true);
  EXPECT_EQ(record()["loaded"], 24 * mib);
}

TEST_F(Share, ServesByteRangesWithStrongValidators) {
  std::string content(1000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  ASSERT_EQ(controlPost("prepare", content, {{"X-File-Name", "parça.bin"}}).result_int(), 200);
  open("send");
  const auto file = a.share()->files()[0];
  const std::string target = prefix + "file/" + file->ID;
  const auto head = test::request(address, http::verb::head, target);
  ASSERT_EQ(head.result_int(), 200);
  const std::string etag(head[http::field::etag]);
  const std::string lastModified(head[http::field::last_modified]);
  // The tag names the file, its size and its time, which the date says too.
  std::smatch tag;
  ASSERT_TRUE(std::regex_match(etag, tag, std::regex("\"" + file->ID + "-1000-([0-9]+)\""))) << etag;
  const std::int64_t modified = std::stoll(tag[1]);
  EXPECT_EQ(lastModified, httpDate(modified));
  EXPECT_LT(std::abs(modified - std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()),
            600);
  EXPECT_EQ(head[http::field::content_length], "1000");
  EXPECT_TRUE(head.body().empty());

  struct Case {
    http::verb method;
    std::string range;
    std::string ifRange;
    int status;
    std::string contentRange; // "" for none
    std::size_t first = 0;
    std::size_t length = 0;
  };
  const std::vector<Case> cases{
      {http::verb::get, "", "", 200, "", 0, 1000},
      {http::verb::get, "bytes=0-99", "", 206, "bytes 0-99/1000", 0, 100},
      {http::verb::get, "bytes=990-5000", "", 206, "bytes 990-999/1000", 990, 10},
      {http::verb::get, "bytes=100-", "", 206, "bytes 100-999/1000", 100, 900},
      {http::verb::get, "bytes=-17", "", 206, "bytes 983-999/1000", 983, 17},
      {http::verb::get, "bytes=999-999", "", 206, "bytes 999-999/1000", 999, 1},
      {http::verb::get, "bytes=1000-", "", 416, "bytes */1000"},
      {http::verb::get, "bytes=-0", "", 416, "bytes */1000"},
      {http::verb::get, "bytes=500-", etag, 206, "bytes 500-999/1000", 500, 500},
      {http::verb::get, "bytes=500-", lastModified, 206, "bytes 500-999/1000", 500, 500},
      {http::verb::get, "bytes=500-", "\"" + file->ID + "-1000-1\"", 200, "", 0, 1000},
      {http::verb::get, "bytes=0-9,20-29", "", 200, "", 0, 1000},
      {http::verb::get, "bytes=9-0", "", 200, "", 0, 1000},
      {http::verb::head, "bytes=5-9", "", 206, "bytes 5-9/1000", 5, 5},
      {http::verb::head, "bytes=2000-", "", 416, "bytes */1000"},
  };
  for (const auto& c : cases) {
    test::Headers headers;
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    if (!c.ifRange.empty()) headers.emplace_back("If-Range", c.ifRange);
    const auto r = test::request(address, c.method, target, headers);
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " Range: " + c.range + " If-Range: " + c.ifRange);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r[http::field::accept_ranges], "bytes");
    EXPECT_EQ(r[http::field::etag], etag);
    EXPECT_EQ(r[http::field::last_modified], lastModified);
    EXPECT_EQ(r[http::field::content_range], c.contentRange);
    EXPECT_EQ(r[http::field::content_length], std::to_string(c.length));
    EXPECT_EQ(r.body(), c.method == http::verb::get ? content.substr(c.first, c.length) : "");
    if (c.status != 416) {
      EXPECT_EQ(r[http::field::content_type], "application/octet-stream");
      EXPECT_EQ(r[http::field::content_disposition], contentDisposition("parça.bin"));
    }
    EXPECT_TRUE(r.keep_alive());
    test::expectSecurityHeaders(r);
  }
  // Only GET and HEAD of an offered file: others as before.
  EXPECT_EQ(test::request(address, http::verb::head, prefix + "file/0000000000000000").result_int(), 404);
  EXPECT_EQ(test::request(address, http::verb::head, prefix + "state").result_int(), 404);
}

TEST_F(Share, AFileIsSentOnceItsRangesHaveCoveredEveryByte) {
  const std::string content(3 * 1024 * 1024 + 17, 'p');
  const auto size = static_cast<std::int64_t>(content.size());
  ASSERT_EQ(controlPost("prepare", content, {{"X-File-Name", "parts.bin"}}).result_int(), 200);
  open("send");
  const auto file = a.share()->files()[0];
  const std::string target = prefix + "file/" + file->ID;
  auto record = [this] { return parse(get("state"))["files"].as_array()[0].as_object(); };
  auto ranged = [&](const std::string& range) {
    return test::request(address, http::verb::get, target, {{"Range", range}});
  };

  // Asking about the file is no download: it still counts as stored, not sent.
  EXPECT_EQ(test::request(address, http::verb::head, target).result_int(), 200);
  EXPECT_EQ(ranged("bytes=" + std::to_string(size) + "-").result_int(), 416);
  EXPECT_EQ(record()["loaded"], size);
  EXPECT_EQ(record()["sent"], false);

  // "loaded" counts each byte once, however many requests sent it.
  struct Step {
    std::string range;
    std::int64_t loaded;
  };
  const std::vector<Step> steps{
      {"bytes=0-999999", 1000000}, {"bytes=500000-1499999", 1500000},  {"bytes=0-1499999", 1500000},
      {"bytes=-100", 1500100},     {"bytes=2000000-2999999", 2500100},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(ranged(step.range).result_int(), 206) << step.range;
    EXPECT_TRUE(test::waitFor([&] { return record()["loaded"] == step.loaded; }))
        << step.range << ": " << record()["loaded"];
    EXPECT_EQ(record()["sent"], false) << step.range;
    EXPECT_EQ(post("received", {{"X-File-Id", file->ID}}).result_int(), 409) << step.range;
  }
  // The rest, with a gap closed by a suffix that overlaps the end: every byte has gone out.
  const auto last = ranged("bytes=1500000-1999999");
  EXPECT_EQ(last.body(), content.substr(1500000, 500000));
  const auto tail = ranged("bytes=3000000-" + std::to_string(size - 50));
  EXPECT_EQ(tail.body(), content.substr(3000000, static_cast<std::size_t>(size) - 50 - 3000000 + 1));
  EXPECT_TRUE(test::waitFor([&] { return record()["sent"] == true; }));
  EXPECT_EQ(record()["loaded"], size);
  EXPECT_EQ(post("received", {{"X-File-Id", file->ID}}).body(), "{\"ok\":true}\n");
}

TEST_F(Share, AFileIsSentOnlyOnceThePhoneHoldsItsLastByte) {
  constexpr std::size_t mib = 1024 * 1024;
  std::string content(24 * mib, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 253);
  ASSERT_EQ(controlPost("prepare", content, {{"X-File-Name", "sonuna.bin"}}).result_int(), 200);
  ASSERT_EQ(controlPost("prepare", content, {{"X-File-Name", "kesik.bin"}}).result_int(), 200);
  open("send");
  const auto size = static_cast<std::int64_t>(content.size());
  auto active = [this] { return view().active; };

  // The last bytes sit in the sockets' buffers: every byte has gone out of the program, not all of
  // them have reached the phone. It then reads them, or the link breaks before.
  for (const auto& [index, readsTheRest] : {std::pair{0, true}, std::pair{1, false}}) {
    const auto file = a.share()->files()[static_cast<std::size_t>(index)];
    SCOPED_TRACE(file->Name);
    // Where the system does not tell what was acknowledged, a reset is what tells a cut link from a
    // phone that read to the end and closed.
    if (!readsTheRest && isWindows && !resetsReadAsResets()) {
      std::cout << "A reset connection reads as closed in order here: the cut at the end is not tried.\n";
      continue;
    }
    const std::string target = prefix + "file/" + file->ID;
    auto record = [&] { return parse(get("state"))["files"].as_array()[static_cast<std::size_t>(index)].as_object(); };
    // Read until the program has sent everything; what is left sits in the buffers.
    HeldDownload held(address, target);
    std::size_t read = 0;
    auto gone = [&] {
      auto now = record();
      return now["loaded"] == size - 1 || now["sent"] == true;
    };
    for (; read < content.size() - 32 * 1024 && !gone(); read += 16 * 1024) held.read(16 * 1024);
    ASSERT_TRUE(test::waitFor(gone));
    EXPECT_EQ(record()["sent"], false);
    EXPECT_EQ(record()["loaded"], size - 1);
    EXPECT_EQ(post("received", {{"X-File-Id", file->ID}}).result_int(), 409);
    if (readsTheRest) {
      held.readAll();
    } else {
      held.cut();
      ASSERT_TRUE(test::waitFor([&] { return active() == 0; }));
      EXPECT_EQ(record()["sent"], false);
      EXPECT_EQ(record()["loaded"], size - 1);
      EXPECT_EQ(post("received", {{"X-File-Id", file->ID}}).result_int(), 409);
      // Its download manager asks for what it lacks, which arrives.
      const auto rest =
          test::request(address, http::verb::get, target, {{"Range", "bytes=" + std::to_string(read - 4096) + "-"}});
      EXPECT_EQ(rest.body(), content.substr(read - 4096));
    }
    EXPECT_TRUE(test::waitFor([&] { return record()["sent"] == true; }));
    EXPECT_EQ(record()["loaded"], size);
    EXPECT_EQ(post("received", {{"X-File-Id", file->ID}}).result_int(), 200);
    ASSERT_TRUE(test::waitFor([&] { return active() == 0; }));
  }
}

TEST_F(Share, ACutDownloadResumesFromWhereItsClientStopped) {
  const std::string big(24 * 1024 * 1024, 'r');
  ASSERT_EQ(controlPost("prepare", big, {{"X-File-Name", "film.mov"}}).result_int(), 200);
  open("send");
  const auto file = a.share()->files()[0];
  const std::string target = prefix + "file/" + file->ID;
  const auto etag = std::string(test::request(address, http::verb::head, target)[http::field::etag]);
  {
    HeldDownload cut(address, target);
    cut.read(2 * 1024 * 1024);
  }
  ASSERT_TRUE(test::waitFor([this] { return view().active == 0; }));
  const auto now = view().files[0];
  EXPECT_FALSE(now->Sent);
  EXPECT_GE(now->Loaded, 1024 * 1024);
  EXPECT_LT(now->Loaded, now->Bytes);
  // A download manager asks for the rest of what it holds, of the same version.
  const auto rest = test::request(address, http::verb::get, target, {{"Range", "bytes=1048576-"}, {"If-Range", etag}});
  EXPECT_EQ(rest.result_int(), 206);
  EXPECT_EQ(rest[http::field::content_range], "bytes 1048576-25165823/25165824");
  EXPECT_EQ(rest.body(), big.substr(1048576));
  EXPECT_TRUE(test::waitFor([this] { return view().files[0]->Sent; }));
  EXPECT_EQ(view().files[0]->Loaded, view().files[0]->Bytes);
}

// Requests of a resumable upload: a part of the file under a key.
struct Resumable : Share {
  std::string key = "anahtar_0123456789-abc";
  Response part(std::uint64_t offset, std::uint64_t length, const std::string& body, std::string name = "devam.bin",
                std::string batch = "batch-0001", std::string key0 = "") {
    return post("upload",
                {{"X-File-Name", name},
                 {"X-Batch-Id", batch},
                 {"X-Batch-Count", "2"},
                 {"Upload-Key", key0.empty() ? key : key0},
                 {"Upload-Offset", std::to_string(offset)},
                 {"Upload-Length", std::to_string(length)}},
                body);
  }
  Response offsetQuery(http::verb method, const std::string& which) {
    return test::request(address, method, prefix + "upload/" + which);
  }
  // The hidden files that hold kept bytes in the receive folder.
  std::vector<std::string> kept() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(test::fromUtf8(a.dir), ec)) {
      const auto name = test::utf8(entry.path().filename());
      if (name.starts_with(".movinara-")) names.push_back(name);
    }
    return names;
  }
};

TEST_F(Resumable, StatusListsTheUploadsInFlightInKeyOrderUntilEachIsStored) {
  const auto incoming = [this] {
    auto r = test::request(control->address(), http::verb::get, "/" + a.token + "/status");
    const auto& body = r.body();
    const auto from = body.find("\"incoming\":");
    const auto to = body.find(",\"mode\":", from);
    return from == std::string::npos || to == std::string::npos ? body : body.substr(from, to - from);
  };
  EXPECT_EQ(incoming(), R"("incoming":[])");
  open("receive");
  EXPECT_EQ(incoming(), R"("incoming":[])");
  const std::string content(5000, 'x');
  ASSERT_EQ(part(0, content.size(), content.substr(0, 1200)).result_int(), 200);
  // A second file under a key that sorts first, its name as the page sends it: shown as it will be
  // stored.
  ASSERT_EQ(part(0, 10, "12345", "g%C3%BCl%20%3Cb%3E.txt", "batch-0001", "anahtar_0000000000-abc").result_int(), 200);
  EXPECT_EQ(incoming(), R"("incoming":[{"loaded":5,"name":"gül _b_.txt","size":10},)"
                        R"({"loaded":1200,"name":"devam.bin","size":5000}])");
  ASSERT_EQ(part(1200, content.size(), content.substr(1200)).result_int(), 200);
  EXPECT_EQ(incoming(), R"("incoming":[{"loaded":5,"name":"gül _b_.txt","size":10}])");
  EXPECT_EQ(controlPost("end", "{}").result_int(), 200);
  EXPECT_EQ(incoming(), R"("incoming":[])");
}

TEST_F(Resumable, AnUploadResumesFromTheBytesTheShareHolds) {
  open("receive");
  std::string content(700000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 11 % 253);
  const std::string conflict = "{\"error\":\"Yükleme kaldığı yerden sürdürülemedi\"}\n";
  for (auto method : {http::verb::head, http::verb::get}) {
    const auto r = offsetQuery(method, key);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r["Upload-Offset"], "0");
    EXPECT_EQ(r.body(), method == http::verb::get ? "{\"offset\":0}\n" : "");
  }

  // A body that ends whole but short of the file: its bytes are kept, and the file counts nowhere yet.
  auto r = part(0, content.size(), content.substr(0, 300000));
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "{\"offset\":300000}\n");
  EXPECT_EQ(r["Upload-Offset"], "300000");
  EXPECT_EQ(kept().size(), 1u);
  EXPECT_EQ(view().admitted, 0);
  EXPECT_EQ(view().active, 0);
  EXPECT_TRUE(parse(get("state"))["results"].as_object().empty());
  EXPECT_EQ(offsetQuery(http::verb::get, key).body(), "{\"offset\":300000}\n");
  EXPECT_EQ(offsetQuery(http::verb::head, key)["Upload-Offset"], "300000");
  // A known key through a malformed one, or another key, knows nothing.
  EXPECT_EQ(offsetQuery(http::verb::get, "anahtar").body(), "{\"offset\":0}\n");
  EXPECT_EQ(offsetQuery(http::verb::get, "anahtar_0123456789-abd").body(), "{\"offset\":0}\n");

  // Only the same file, from where its bytes end, continues.
  struct Mismatch {
    std::string what;
    std::uint64_t offset;
    std::uint64_t length;
    std::string name;
    std::string batch;
  };
  const std::vector<Mismatch> mismatches{
      {"from the start", 0, content.size(), "devam.bin", "batch-0001"},
      {"a byte early", 299999, content.size(), "devam.bin", "batch-0001"},
      {"a byte late", 300001, content.size(), "devam.bin", "batch-0001"},
      {"another name", 300000, content.size(), "başka.bin", "batch-0001"},
      {"another size", 300000, content.size() + 1, "devam.bin", "batch-0001"},
      {"another batch", 300000, content.size(), "devam.bin", "batch-0002"},
  };
  for (const auto& m : mismatches) {
    const std::string body = content.substr(std::min<std::size_t>(m.offset, content.size()), 10);
    r = part(m.offset, m.length, body, m.name, m.batch);
    EXPECT_EQ(r.result_int(), 409) << m.what;
    EXPECT_EQ(r.body(), conflict) << m.what;
    EXPECT_EQ(r["Upload-Offset"], "300000") << m.what;
  }
  EXPECT_EQ(offsetQuery(http::verb::get, key).body(), "{\"offset\":300000}\n");
  EXPECT_EQ(view().active, 0);

  // The rest: the same flush and copy as a whole upload, and the kept bytes go.
  r = part(300000, content.size(), content.substr(300000));
  ASSERT_EQ(r.result_int(), 200) << r.body();
  const auto reply = parse(r);
  EXPECT_EQ(reply.at("bytes").as_int64(), 700000);
  EXPECT_EQ(r["Upload-Offset"], "700000");
  const std::string id(reply.at("id").as_string());
  EXPECT_EQ(test::readFile(test::fromUtf8(a.dir) / "devam.bin"), content);
  EXPECT_TRUE(kept().empty());
  auto state = parse(get("state"));
  EXPECT_EQ(state["results"].as_object()[id], "accepted");
  EXPECT_EQ(view().admitted, 1);
  EXPECT_EQ(view().files.back()->Crc, crc32(0, content));
  // Once stored, the key holds the whole file; its end repeated, or the piece that completed it
  // sent again (as Chromium re-sends a request whose connection broke), gives the same reply and
  // counts the file no second time. A piece that does not reach the end conflicts.
  EXPECT_EQ(offsetQuery(http::verb::head, key)["Upload-Offset"], "700000");
  const std::string again = "{\"bytes\":700000,\"id\":\"" + id + "\"}\n";
  for (std::uint64_t from : {std::uint64_t{700000}, std::uint64_t{300000}}) {
    r = part(from, content.size(), content.substr(from));
    EXPECT_EQ(r.result_int(), 200) << from;
    EXPECT_EQ(r.body(), again) << from;
  }
  for (const auto& [from, body] : {std::pair<std::uint64_t, std::string>{0, content.substr(0, 10)},
                                   std::pair<std::uint64_t, std::string>{300000, ""}}) {
    r = part(from, content.size(), body);
    EXPECT_EQ(r.result_int(), 409) << from;
    EXPECT_EQ(r["Upload-Offset"], "700000") << from;
  }
  r = part(300000, content.size(), content.substr(300000), "başka.bin");
  EXPECT_EQ(r.result_int(), 409);
  EXPECT_EQ(view().admitted, 1);
  EXPECT_EQ(view().files.size(), 1u);

  // A second file of the batch, in one request, as a resumable upload's first and last.
  r = part(0, 3, "abc", "ikinci.txt", "batch-0001", "ikinci-anahtar-0123");
  EXPECT_EQ(parse(r).at("bytes").as_int64(), 3);
  EXPECT_TRUE(parse(get("state"))["complete"].as_bool());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(test::fromUtf8(a.dir)))
    names.push_back(test::utf8(entry.path().filename()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"devam.bin", "ikinci.txt"}));
}

TEST_F(Resumable, RefusesMalformedPartsBeforeReadingThem) {
  open("receive");
  const std::string invalid = "{\"error\":\"Geçersiz istek\"}\n";
  const std::string size = "{\"error\":\"Boş dosya gönderilemez. Dosya sınırı 1 GB.\"}\n";
  struct Case {
    std::string key;
    std::string offset; // "-": absent
    std::string length;
    std::string body;
    std::string reply;
  };
  const std::vector<Case> cases{
      {std::string(15, 'k'), "0", "3", "abc", invalid},
      {std::string(65, 'k'), "0", "3", "abc", invalid},
      {std::string(16, 'k') + ".", "0", "3", "abc", invalid},
      {std::string(16, 'k'), "-", "-", "abc", invalid},
      {"-", "0", "3", "abc", invalid},
      {std::string(16, 'k'), "0", "-", "abc", invalid},
      {std::string(16, 'k'), "abc", "3", "abc", invalid},
      {std::string(16, 'k'), "-1", "3", "abc", invalid},
      {std::string(16, 'k'), "+0", "3", "abc", invalid},
      {std::string(16, 'k'), "4", "3", "", invalid},
      {std::string(16, 'k'), "1", "3", "abc", invalid},
      {std::string(16, 'k'), "0", "0", "", size},
      {std::string(16, 'k'), "0", "1073741825", "abc", size},
  };
  for (const auto& c : cases) {
    test::Headers headers{{"X-File-Name", "x"}, {"X-Batch-Id", "batch-0001"}, {"X-Batch-Count", "1"}};
    if (c.key != "-") headers.emplace_back("Upload-Key", c.key);
    if (c.offset != "-") headers.emplace_back("Upload-Offset", c.offset);
    if (c.length != "-") headers.emplace_back("Upload-Length", c.length);
    const auto r = post("upload", headers, c.body);
    EXPECT_EQ(r.result_int(), 400) << c.key << " " << c.offset << " " << c.length;
    EXPECT_EQ(r.body(), c.reply) << c.key << " " << c.offset << " " << c.length;
  }
  const auto state = view();
  EXPECT_EQ(state.admitted, 0);
  EXPECT_TRUE(state.partials.empty());
  EXPECT_TRUE(state.batch.empty());
  // Admission as for any upload: not in a send share.
  ASSERT_EQ(part(0, 3, "abc").result_int(), 200);
}

// An upload request that sends its head and part of its body, then waits.
struct HeldUpload {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  HeldUpload(const std::string& address, const std::string& prefix, const std::string& key, std::uint64_t offset,
             std::uint64_t length, const std::string& first) {
    socket.connect(test::endpointOf(address));
    const std::string head = "POST " + prefix + "upload HTTP/1.1\r\nHost: " + address + "\r\nOrigin: http://" +
                             address + "\r\nX-Batch-Id: batch-0001\r\nX-Batch-Count: 2\r\nX-File-Name: " + key +
                             ".bin\r\nUpload-Key: " + key + "\r\nUpload-Offset: " + std::to_string(offset) +
                             "\r\nUpload-Length: " + std::to_string(length) +
                             "\r\nContent-Length: " + std::to_string(length - offset) + "\r\n\r\n" + first;
    asio::write(socket, asio::buffer(head));
  }
  // Everything that comes back until the server closes the connection.
  std::string rest() {
    std::string reply;
    std::array<char, 4096> chunk;
    boost::system::error_code ec;
    while (!ec) reply.append(chunk.data(), socket.read_some(asio::buffer(chunk), ec));
    return reply;
  }
};

TEST_F(Resumable, ARequestThatResumesTakesOverFromOneThatNeverEnded) {
  open("receive");
  // A phone that locked its screen mid-upload: two requests whose bodies stop coming, and whose
  // connections the PC cannot tell from live ones.
  const std::string first = "stuck-one-0123456", second = "stuck-two-0123456";
  HeldUpload one(address, prefix, first, 0, 10, "12345");
  HeldUpload two(address, prefix, second, 0, 8, "abc");
  ASSERT_TRUE(test::waitFor([&] {
    const auto now = view();
    return now.partials.count(first) && now.partials.at(first).held == 5 && now.partials.count(second) &&
           now.partials.at(second).held == 3;
  }));
  EXPECT_EQ(view().active, 2);
  EXPECT_EQ(sendFile("third.txt", "3", "batch-0001", "2").result_int(), 409);

  // Back: the page asks where the first stands, which gives that request up; the second it sends
  // at once from where it knows it stopped.
  const auto asked = offsetQuery(http::verb::head, first);
  EXPECT_EQ(asked["Upload-Offset"], "5");
  EXPECT_EQ(one.rest().find("200 OK"), std::string::npos);
  auto r = part(3, 8, "defgh", second + ".bin", "batch-0001", second);
  EXPECT_EQ(r.result_int(), 200) << r.body();
  EXPECT_NE(two.rest().find("409 Conflict"), std::string::npos);
  r = part(5, 10, "67890", first + ".bin", "batch-0001", first);
  EXPECT_EQ(r.result_int(), 200) << r.body();
  EXPECT_EQ(test::readFile(test::fromUtf8(a.dir) / (first + ".bin")), "1234567890");
  EXPECT_EQ(test::readFile(test::fromUtf8(a.dir) / (second + ".bin")), "abcdefgh");
  const auto state = view();
  EXPECT_EQ(state.active, 0);
  EXPECT_EQ(state.admitted, 2);
  EXPECT_TRUE(state.complete());
  EXPECT_TRUE(kept().empty());
}

TEST_F(Resumable, ACutBodyKeepsWhatArrived) {
  open("receive");
  {
    HeldUpload cut(address, prefix, key, 0, 20, "0123456789");
    ASSERT_TRUE(test::waitFor([&] { return view().partials.count(key) && view().partials.at(key).held == 10; }));
    cut.socket.close();
  }
  ASSERT_TRUE(test::waitFor([&] { return view().active == 0; }));
  EXPECT_EQ(view().admitted, 0);
  EXPECT_EQ(offsetQuery(http::verb::get, key).body(), "{\"offset\":10}\n");
  const auto r = part(10, 20, "abcdefghij", key + ".bin");
  EXPECT_EQ(r.result_int(), 200) << r.body();
  EXPECT_EQ(test::readFile(test::fromUtf8(a.dir) / (key + ".bin")), "0123456789abcdefghij");
}

TEST_F(Resumable, KeptBytesGoWhenTheShareEndsHoweverItEnds) {
  const fs::path sandboxPath = test::fromUtf8(sandbox.path());
  for (const std::string ending : {"stop", "finish", "idle"}) {
    SCOPED_TRACE(ending);
    fs::remove(sandboxPath / "record");
    open("receive");
    ASSERT_EQ(part(0, 100, std::string(40, 'k')).result_int(), 200);
    ASSERT_EQ(kept().size(), 1u);
    const std::string path = test::utf8(test::fromUtf8(a.dir) / kept()[0]);
    // Known to the run, so that its exit removes it too.
    EXPECT_EQ(a.temporaries(), std::vector<std::string>{path});
    if (ending == "stop") {
      a.stop("Paylaşım kapatıldı");
    } else if (ending == "finish") {
      // The batch's two files arrive whole without the key; the share is complete and finishes.
      ASSERT_EQ(sendFile("a.txt", "a", "batch-0001", "2").result_int(), 200);
      ASSERT_EQ(sendFile("b.txt", "b", "batch-0001", "2").result_int(), 200);
      ASSERT_EQ(post("finish").body(), "{\"ok\":true}\n");
      ASSERT_TRUE(test::waitFor([this] { return view().closed; }));
    } else {
      skew = std::chrono::duration_cast<Clock::duration>(301s).count();
      checkIdle(a);
      skew = 0;
      ASSERT_EQ(status(), "Kullanılmadığı için bağlantı kapandı");
    }
    EXPECT_TRUE(kept().empty());
    EXPECT_FALSE(fs::exists(test::fromUtf8(path)));
    EXPECT_TRUE(a.temporaries().empty());
    EXPECT_TRUE(view().partials.empty());
    ASSERT_EQ(controlPost("reset", "{}").result_int(), 200);
    std::error_code ec;
    fs::remove_all(test::fromUtf8(a.dir), ec);
  }
}

TEST_F(Resumable, ARequestForAFileBeingStoredWaitsForItsOutcome) {
  open("receive");
  auto share = a.share();
  using Outcome = movinara::Share::Append::Outcome;
  const auto begin = [&](const Resume& resume) { return share->beginAppend(2, "batch-0001", resume, [] {}); };
  // One request with the whole file; the same again, as Chromium re-sends it on a fresh connection
  // when the first one's broke before its reply; and the end alone, as a page asks after a cut.
  const Resume whole{key, 0, 4, 4, "dört.bin"}, end{key, 4, 0, 4, "dört.bin"};
  const auto first = begin(whole);
  ASSERT_EQ(first.outcome, Outcome::append);
  ASSERT_TRUE(share->keep(key, first.appender, std::make_shared<File>()));
  ASSERT_TRUE(share->claimPiece(key, first.appender));
  EXPECT_EQ(share->pieceWritten(key, first.appender, 4, 0x1234), 4u);
  // Every byte is held and the file is being stored: neither is refused meanwhile.
  EXPECT_EQ(begin(whole).outcome, Outcome::wait);
  EXPECT_EQ(begin(end).outcome, Outcome::wait);
  EXPECT_EQ(view().active, 1);
  const auto stored = newItem(Stored{"/dört.bin", "dört.bin", 4, 0, 0x1234});
  share->appendEnded(key, first.appender, stored);
  for (const auto& again : {whole, end}) {
    const auto r = begin(again);
    EXPECT_EQ(r.outcome, Outcome::stored);
    EXPECT_EQ(r.stored, stored);
    EXPECT_EQ(r.held, 4u);
  }
  EXPECT_EQ(view().admitted, 1);
  EXPECT_EQ(view().active, 0);
  EXPECT_EQ(view().files.size(), 1u);

  // A file that could not be stored leaves nothing: the same request again starts it anew.
  const Resume other{"diger-anahtar-00001", 0, 2, 2, "iki.bin"};
  const auto failing = begin(other);
  ASSERT_EQ(failing.outcome, Outcome::append);
  ASSERT_TRUE(share->keep(other.key, failing.appender, std::make_shared<File>()));
  ASSERT_TRUE(share->claimPiece(other.key, failing.appender));
  share->pieceWritten(other.key, failing.appender, 2, 0);
  EXPECT_EQ(begin(other).outcome, Outcome::wait);
  EXPECT_TRUE(share->appendEnded(other.key, failing.appender, nullptr, true).drop);
  EXPECT_EQ(view().admitted, 1);
  const auto anew = begin(other);
  EXPECT_EQ(anew.outcome, Outcome::append);
  EXPECT_EQ(anew.held, 0u);
  share->appendEnded(other.key, anew.appender, nullptr, true);
}

TEST_F(Share, SendsEveryOfferedFileAsOneArchive) {
  const std::vector<std::pair<std::string, std::string>> files{
      {"bir.txt", "birinci"},
      {"Özet ğüş.bin", std::string(2 * 1024 * 1024 + 3, 'o')},
      {"son.txt", "sonuncu"},
  };
  for (const auto& [name, body] : files)
    ASSERT_EQ(controlPost("prepare", body, {{"X-File-Name", name}}).result_int(), 200);
  // Noon on 1 March 2024 (UTC): the PC's date then, in its own time zone.
  a.wallClock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1709294400)); };
  const LocalTime day = localTime(1709294400);
  char expectedName[32];
  std::snprintf(expectedName, sizeof expectedName, "Movinara-%04d-%02d-%02d.zip", day.year, day.month, day.day);
  EXPECT_EQ(archiveName(a.wallClock()), expectedName);
  const auto offered = a.share()->files();
  std::vector<ZipEntry> entries;
  for (const auto& file : offered)
    entries.push_back({file->Name, static_cast<std::uint64_t>(file->Bytes), file->Crc, file->Modified});
  const auto pieces = zipPieces(entries);
  const std::uint64_t total = pieces.back().offset + pieces.back().length;
  open("send");
  auto record = [this](std::size_t i) { return parse(get("state"))["files"].as_array()[i].as_object(); };

  const auto head = test::request(address, http::verb::head, prefix + "files.zip");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_type], "application/zip");
  EXPECT_EQ(head[http::field::content_length], std::to_string(total));
  EXPECT_EQ(head[http::field::content_disposition], contentDisposition(expectedName));
  EXPECT_EQ(head[http::field::accept_ranges], "bytes");
  const std::string etag(head[http::field::etag]);
  EXPECT_TRUE(std::regex_match(etag, std::regex("\"zip-" + std::to_string(total) + "-[0-9a-f]{8}\""))) << etag;
  std::int64_t newest = 0;
  for (const auto& file : offered) newest = std::max(newest, file->Modified);
  EXPECT_EQ(head[http::field::last_modified], httpDate(newest));
  EXPECT_EQ(record(0)["loaded"], 7);

  // The first file's data and part of the second's, as a download manager might fetch them.
  const std::uint64_t secondData = pieces[3].offset;
  auto r = test::request(address, http::verb::get, prefix + "files.zip",
                         {{"Range", "bytes=0-" + std::to_string(secondData + 99)}, {"If-Range", etag}});
  EXPECT_EQ(r.result_int(), 206);
  EXPECT_EQ(r[http::field::content_range], "bytes 0-" + std::to_string(secondData + 99) + "/" + std::to_string(total));
  EXPECT_TRUE(test::waitFor([&] { return record(0)["sent"] == true && record(1)["loaded"] == 100; }));
  EXPECT_EQ(record(1)["sent"], false);
  EXPECT_EQ(record(2)["sent"], false);
  EXPECT_EQ(record(2)["loaded"], 7);
  EXPECT_EQ(post("received", {{"X-File-Id", offered[0]->ID}}).result_int(), 200);
  // The second file's own link sends the rest of it: through both, it has gone out whole.
  r = test::request(address, http::verb::get, prefix + "file/" + offered[1]->ID, {{"Range", "bytes=100-"}});
  EXPECT_EQ(r.result_int(), 206);
  EXPECT_TRUE(test::waitFor([&] { return record(1)["sent"] == true; }));
  EXPECT_EQ(
      test::request(address, http::verb::get, prefix + "files.zip", {{"Range", "bytes=" + std::to_string(total) + "-"}})
          .result_int(),
      416);

  // The whole archive, read back by real readers.
  r = get("files.zip");
  ASSERT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body().size(), total);
  EXPECT_EQ(r[http::field::etag], etag);
  EXPECT_TRUE(test::waitFor([&] { return record(2)["sent"] == true; }));
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(record(i)["loaded"], static_cast<std::int64_t>(files[i].second.size()));
    EXPECT_EQ(post("received", {{"X-File-Id", offered[i]->ID}}).result_int(), 200);
  }
  EXPECT_TRUE(parse(get("state"))["complete"].as_bool());
  if (!isWindows) {
    const fs::path archive = test::fromUtf8(sandbox.path()) / "indirilen.zip";
    std::ofstream(archive, std::ios::binary) << r.body();
    std::vector<test::ArchivedFile> expected;
    for (const auto& file : offered)
      expected.push_back({file->Name, static_cast<std::uint64_t>(file->Bytes), file->Path, localTime(file->Modified)});
    const fs::path scratch = test::fromUtf8(sandbox.path()) / "açılan";
    fs::create_directories(scratch);
    EXPECT_EQ(test::checkArchive(test::utf8(archive), expected, false, test::utf8(scratch)), "");
  }
  EXPECT_EQ(post("finish").body(), "{\"ok\":true}\n");
  EXPECT_EQ(get("files.zip").result_int(), 404);
}

TEST_F(Share, AnArchiveCutAndResumedCountsEachFileOnceItsLastByteArrived) {
  const std::vector<std::pair<std::string, std::string>> files{
      {"küçük.txt", std::string(1000, 'k')},
      {"büyük.bin", std::string(24 * 1024 * 1024, 'b')},
      {"son.txt", std::string(1000, 's')},
  };
  for (const auto& [name, body] : files)
    ASSERT_EQ(controlPost("prepare", body, {{"X-File-Name", name}}).result_int(), 200);
  open("send");
  auto record = [this](std::size_t i) { return parse(get("state"))["files"].as_array()[i].as_object(); };
  const std::string etag(test::request(address, http::verb::head, prefix + "files.zip")[http::field::etag]);
  constexpr std::size_t held = 64 * 1024;
  {
    // Past the first file's data into the second's, then the link breaks.
    HeldDownload cut(address, prefix + "files.zip");
    cut.read(held);
    ASSERT_TRUE(test::waitFor([&] { return record(1)["loaded"].as_int64() > 0; }));
    cut.cut();
  }
  ASSERT_TRUE(test::waitFor([this] { return view().active == 0; }));
  EXPECT_EQ(record(1)["sent"], false);
  EXPECT_EQ(record(2)["sent"], false);
  // The download manager asks for the rest of what it holds (less than it read: the reply's head
  // came first), and reads it.
  const auto rest = test::request(address, http::verb::get, prefix + "files.zip",
                                  {{"Range", "bytes=" + std::to_string(held - 4096) + "-"}, {"If-Range", etag}});
  EXPECT_EQ(rest.result_int(), 206);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(test::waitFor([&] { return record(i)["sent"] == true; })) << files[i].first;
    EXPECT_EQ(record(i)["loaded"], static_cast<std::int64_t>(files[i].second.size()));
    EXPECT_EQ(post("received", {{"X-File-Id", a.share()->files()[i]->ID}}).result_int(), 200);
  }
}

TEST_F(Share, TheArchiveIsOnlyInASendShare) {
  open("receive");
  EXPECT_EQ(get("files.zip").body(), "404 page not found\n");
  EXPECT_EQ(test::request(address, http::verb::head, prefix + "files.zip").result_int(), 404);
}

TEST(ContentDisposition, NamesTheFileInASCIIAndInUTF8) {
  const std::pair<std::string, std::string> cases[] = {
      {"rapor 2026.pdf", R"(attachment; filename="rapor 2026.pdf"; filename*=UTF-8''rapor%202026.pdf)"},
      {"Ödev notları ğüşıç.txt", "attachment; filename=\"_dev notlar_ _____.txt\"; "
                                 "filename*=UTF-8''%C3%96dev%20notlar%C4%B1%20%C4%9F%C3%BC%C5%9F%C4%B1%C3%A7.txt"},
      // What would end or escape the quoted text, split the header or be decoded.
      {R"(a"b\c;d%41.txt)", R"(attachment; filename="a_b_c_d_41.txt"; filename*=UTF-8''a%22b%5Cc%3Bd%2541.txt)"},
      {"a\tb\x01\x7f.txt", R"(attachment; filename="a_b__.txt"; filename*=UTF-8''a%09b%01%7F.txt)"},
      // The characters that an extended value keeps as they are, and some that it does not.
      {"x!#$&+-.^_`|~y", R"(attachment; filename="x!#$&+-.^_`|~y"; filename*=UTF-8''x!#$&+-.^_`|~y)"},
      {"(1) [a] {b} 'c',=@.txt",
       R"(attachment; filename="(1) [a] {b} 'c',=@.txt"; filename*=UTF-8''%281%29%20%5Ba%5D%20%7Bb%7D%20%27c%27%2C%3D%40.txt)"},
      {"\xF0\x9F\x98\x80.png", R"(attachment; filename="_.png"; filename*=UTF-8''%F0%9F%98%80.png)"},
      {"\xff.bin", R"(attachment; filename="_.bin"; filename*=UTF-8''%FF.bin)"},
  };
  for (const auto& [name, header] : cases) EXPECT_EQ(contentDisposition(name), header) << name;
}

TEST_F(Share, ResetAllowsAnotherShareOfEitherKindAfterOneFinished) {
  const fs::path sandboxPath = test::fromUtf8(sandbox.path());
  // A share runs to its end as the phone's page takes it there.
  auto run = [&](const std::string& mode, const std::string& content) {
    fs::remove(sandboxPath / "record");
    if (mode == "send") {
      ASSERT_EQ(controlPost("prepare", content, {{"X-File-Name", "gönder.txt"}}).result_int(), 200);
    }
    open(mode);
    if (mode == "send") {
      auto offered = parse(get("state"))["files"].as_array();
      ASSERT_EQ(offered.size(), 1u);
      std::string id(offered[0].as_object()["id"].as_string());
      EXPECT_EQ(get("file/" + id).body(), content);
      // The download counts as sent once its handler has seen the body out, which may come just
      // after the body arrived here.
      ASSERT_TRUE(test::waitFor([&] { return post("received", {{"X-File-Id", id}}).result_int() == 200; }));
    } else {
      ASSERT_EQ(sendFile("alınan.txt", content, "batch-" + content, "1").result_int(), 200);
    }
    EXPECT_EQ(post("finish").body(), "{\"ok\":true}\n");
    ASSERT_TRUE(test::waitFor([this] { return status() == "Tamamlandı · geçici bağlantı kapandı"; }));
    // Without a reset the ended share holds the mode.
    EXPECT_EQ(controlPost("host", R"({"mode":"receive","ip":""})").body(), "{\"error\":\"Bir paylaşım zaten açık\"}\n");
  };
  for (const auto& [first, second] :
       {std::pair{"send", "send"}, std::pair{"receive", "receive"}, std::pair{"send", "receive"}}) {
    SCOPED_TRACE(std::string(first) + " then " + second);
    run(first, "birinci");
    const auto ended = view();
    ASSERT_EQ(ended.files.size(), 1u);
    const std::string copy = ended.files[0]->Path;
    auto r = controlPost("reset", "{}");
    EXPECT_EQ(r.body(), "{\"ok\":true}\n");
    // The ended share's companion has ended by the time reset answers.
    EXPECT_TRUE(fs::exists(sandboxPath / "record"));
    // Prepared copies go; received files stay.
    EXPECT_EQ(fs::exists(test::fromUtf8(copy)), std::string(first) == "receive") << copy;
    {
      const auto fresh = view();
      EXPECT_EQ(fresh.status, "QR ile internetsiz paylaşın");
      EXPECT_EQ(fresh.mode, Mode::none);
      EXPECT_EQ(fresh.phase(), Phase::idle);
      EXPECT_EQ(fresh.link, "");
      EXPECT_EQ(fresh.ssid, "");
      EXPECT_EQ(fresh.password, "");
      EXPECT_EQ(fresh.batch, "");
      EXPECT_EQ(fresh.expected, 0);
      EXPECT_EQ(fresh.admitted, 0);
      EXPECT_TRUE(fresh.files.empty());
      EXPECT_TRUE(fresh.results.empty());
      EXPECT_FALSE(fresh.finished);
      EXPECT_FALSE(fresh.closed);
      EXPECT_EQ(fresh.listener, nullptr);
      EXPECT_EQ(fresh.hotspot, nullptr);
    }
    run(second, "ikinci");
    if (std::string(second) == "receive") {
      std::multiset<std::string> received;
      for (const auto& entry : fs::directory_iterator(test::fromUtf8(a.dir)))
        received.insert(test::readFile(entry.path()));
      EXPECT_EQ(received.count("ikinci"), 1u);
      EXPECT_EQ(received.count("birinci"), std::string(first) == "receive" ? 1u : 0u);
    }
    ASSERT_EQ(controlPost("reset", "{}").result_int(), 200);
    std::error_code ec;
    fs::remove_all(test::fromUtf8(a.dir), ec);
  }
}

TEST_F(Share, ResetIsRefusedWhileNoShareHasEnded) {
  const std::string busy = "{\"error\":\"Bir paylaşım zaten açık\"}\n";
  EXPECT_EQ(controlPost("reset", "{}").body(), busy);
  open("receive");
  EXPECT_EQ(controlPost("reset", "{}").body(), busy);
  EXPECT_EQ(status(), "Hazır · telefonla QR kodunu okutun");
  // Other routes' guard: another origin is refused first.
  auto r =
      test::request(control->address(), http::verb::post, "/" + a.token + "/reset", {{"Origin", "http://x"}}, "{}");
  EXPECT_EQ(r.body(), "{\"error\":\"Geçersiz kaynak\"}\n");
}

TEST_F(Share, ResetAfterTheIdleStopOpensAShare) {
  auto started = a.now();
  skew = std::chrono::duration_cast<Clock::duration>(301s).count();
  checkIdle(a);
  ASSERT_EQ(status(), "Kullanılmadığı için bağlantı kapandı");
  EXPECT_EQ(controlPost("reset", "{}").body(), "{\"ok\":true}\n");
  skew = 0;
  {
    const auto fresh = view();
    EXPECT_FALSE(fresh.closed);
    EXPECT_GE(fresh.last, started);
  }
  open("receive");
  ASSERT_EQ(sendFile("a.txt", "a", "batch-idle", "1").result_int(), 200);
}

TEST_F(Share, EndStopsTheOpenShareAndResetThenOpensAnother) {
  const std::string none = "{\"error\":\"Açık bir paylaşım yok\"}\n";
  EXPECT_EQ(controlPost("end", "{}").body(), none);
  EXPECT_FALSE(view().closed);
  open("receive");
  // The same guard as every control route.
  auto r = test::request(control->address(), http::verb::post, "/" + a.token + "/end", {{"Origin", "http://x"}}, "{}");
  EXPECT_EQ(r.body(), "{\"error\":\"Geçersiz kaynak\"}\n");
  EXPECT_FALSE(view().closed);
  EXPECT_EQ(controlPost("end", "{}").body(), "{\"ok\":true}\n");
  EXPECT_TRUE(view().closed);
  EXPECT_EQ(status(), "Paylaşımı bitirdiniz");
  // The phone's link goes with the share.
  EXPECT_TRUE(test::waitFor([this] {
    try {
      return sendFile("a.txt", "a", "batch-gone", "1").result_int() != 200;
    } catch (const std::exception&) {
      return true;
    }
  }));
  EXPECT_EQ(controlPost("end", "{}").body(), "{\"ok\":true}\n");
  EXPECT_EQ(status(), "Paylaşımı bitirdiniz");
  EXPECT_EQ(controlPost("reset", "{}").body(), "{\"ok\":true}\n");
  open("receive");
  ASSERT_EQ(sendFile("a.txt", "a", "batch-end", "1").result_int(), 200);
}

TEST_F(Share, OpenFolderShowsTheReceiveFolderWithTheLastFileReceivedAndNothingOfTheRequest) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;
  std::atomic<bool> fail{false};
  a.showFolder = [&](const std::string& folder, const std::string& selected) {
    std::lock_guard lock(mu);
    shown.emplace_back(folder, selected);
    return fail ? Error(std::string("no file manager")) : Error();
  };
  const auto seen = [&] {
    std::lock_guard lock(mu);
    return shown;
  };
  using Shown = std::vector<std::pair<std::string, std::string>>;
  // Whatever the request names, it is not what opens.
  const std::string hostile = R"({"folder":"/etc","path":"/etc/passwd","selected":"/etc/passwd"})";
  const test::Headers named{{"X-File-Name", "..%2F..%2Fetc%2Fpasswd"}};
  // Before anything arrived: the folder alone, made for the purpose.
  EXPECT_EQ(controlPost("open-folder", hostile, named).body(), "{\"ok\":true}\n");
  EXPECT_EQ(seen(), (Shown{{a.dir, ""}}));
  EXPECT_TRUE(fs::is_directory(test::fromUtf8(a.dir)));
  open("receive");
  ASSERT_EQ(sendFile("bir.txt", "1", "batch-folder", "2").result_int(), 200);
  ASSERT_EQ(sendFile("iki.txt", "2", "batch-folder", "2").result_int(), 200);
  EXPECT_EQ(controlPost("open-folder", hostile, named).body(), "{\"ok\":true}\n");
  EXPECT_EQ(seen().back(), std::make_pair(a.dir, joinPath(a.dir, "iki.txt")));
  // The guard of every control route comes first.
  auto r = test::request(control->address(), http::verb::post, "/" + a.token + "/open-folder", {{"Origin", "http://x"}},
                         "{}");
  EXPECT_EQ(r.body(), "{\"error\":\"Geçersiz kaynak\"}\n");
  EXPECT_EQ(seen().size(), 2u);
  fail = true;
  r = controlPost("open-folder", "{}");
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r.body(), "{\"error\":\"Klasör açılamadı\"}\n");
}

TEST_F(Share, ResetWaitsUntilTheEndedSharesCompanionHasEnded) {
  const fs::path record = test::fromUtf8(sandbox.path()) / "record";
  // The companion takes a while to close its network once its input has ended.
  setEnvironment("MOVINARA_COMPANION_LINGER", "600");
  open("receive");
  setEnvironment("MOVINARA_COMPANION_LINGER", "");
  a.stop("Paylaşım kapatıldı");
  auto start = Clock::now();
  EXPECT_FALSE(fs::exists(record));
  // Two resets at once: both answer once the one reset is done.
  auto other = std::async(std::launch::async, [this] { return controlPost("reset", "{}").body(); });
  EXPECT_EQ(controlPost("reset", "{}").body(), "{\"ok\":true}\n");
  EXPECT_GE(Clock::now() - start, 400ms);
  EXPECT_TRUE(fs::exists(record)) << "reset answered before the companion ended";
  EXPECT_EQ(other.get(), "{\"ok\":true}\n");
  open("receive");
}

TEST_F(Share, WorkLeftFromAnEndedShareLeavesTheNextOneAlone) {
  open("receive");
  // An upload under way when the share ends...
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  auto colon = address.find(':');
  socket.connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))});
  std::string head =
      "POST " + prefix + "upload HTTP/1.1\r\nHost: " + address + "\r\nOrigin: http://" + address +
      "\r\nX-File-Name: late.txt\r\nX-Batch-Id: batch-late\r\nX-Batch-Count: 2\r\nContent-Length: 10\r\n\r\n12345";
  asio::write(socket, asio::buffer(head));
  ASSERT_TRUE(test::waitFor([this] { return view().active == 1; }));
  a.stop("Paylaşım kapatıldı");
  ASSERT_EQ(controlPost("reset", "{}").result_int(), 200);
  open("receive");
  // ...ends in the next share: its file is stored, but it counts for no share.
  asio::write(socket, asio::buffer(std::string("67890")));
  beast::flat_buffer buffer;
  http::response<http::string_body> reply;
  http::read(socket, buffer, reply);
  EXPECT_EQ(reply.result_int(), 200) << reply.body();
  EXPECT_EQ(test::readFile(test::fromUtf8(a.dir) / "late.txt"), "1234567890");
  const auto next = view();
  EXPECT_EQ(next.active, 0);
  EXPECT_TRUE(next.files.empty());
  EXPECT_TRUE(next.results.empty());
  EXPECT_FALSE(next.closed);
}

TEST_F(Share, AFinishOfAnEndedShareDoesNotStopTheNext) {
  open("receive");
  ASSERT_EQ(sendFile("a.txt", "a", "batch-fin", "1").result_int(), 200);
  EXPECT_EQ(post("finish").body(), "{\"ok\":true}\n");
  // Stopped before the delayed stop came, and reset at once.
  a.stop("Paylaşım kapatıldı");
  ASSERT_EQ(controlPost("reset", "{}").result_int(), 200);
  open("receive");
  std::this_thread::sleep_for(a.finishDelay + 300ms);
  EXPECT_EQ(status(), "Hazır · telefonla QR kodunu okutun");
  EXPECT_FALSE(view().closed);
}

TEST_F(Share, ACompanionThatEndsByItselfEndsTheShare) {
  setEnvironment("MOVINARA_COMPANION_LOSE", "300");
  open("receive");
  setEnvironment("MOVINARA_COMPANION_LOSE", "");
  EXPECT_TRUE(test::waitFor([this] {
    return status() == "Geçici Wi-Fi ağı kapandı. Wi-Fi kapatılmış, bilgisayar uykuya geçmiş ya da Mobil etkin nokta "
                       "açılmış olabilir.";
  }));
  EXPECT_TRUE(view().closed);
  // The transfer server is closed with it, and a new share can follow.
  EXPECT_EQ(controlPost("reset", "{}").result_int(), 200);
  open("receive");
  // A companion that ends because the share stopped leaves the stop's own text.
  a.stop("Paylaşım kapatıldı");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(status(), "Paylaşım kapatıldı");
}

} // namespace
} // namespace movinara
