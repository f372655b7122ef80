#include "http/replies.h"
#include "support.h"

#include <array>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace movinara {
namespace {

using namespace std::chrono_literals;

struct ModeRequest {
  std::string mode;
  std::array<JsonField, 1> fields() { return {{{"mode", &mode}}}; }
};

// Answers by path: /refuse without reading the body, /drop the same and closing at once,
// /decode through the JSON reader, /body with the size of the whole body, anything else with the
// decoded path; a path that begins with /trusted trusts its connection.
asio::awaitable<void> testHandler(Exchange& ex) {
  headers(ex.reply());
  if (ex.path().starts_with("/trusted")) ex.trust();
  if (ex.path() == "/refuse") {
    co_await respond(ex, http::status::conflict, errorObject("Aktarım başlatılamadı"));
  } else if (ex.path() == "/drop") {
    ex.dropAfterReply();
    co_await respond(ex, http::status::conflict, errorObject("Aktarım başlatılamadı"));
  } else if (ex.path() == "/decode") {
    ModeRequest request;
    if (!co_await decode(ex, request)) co_return;
    auto reply = table({{"mode", request.mode}});
    co_await respond(ex, http::status::ok, reply);
  } else if (ex.path() == "/body") {
    std::vector<char> chunk(256 * 1024);
    std::int64_t total = 0;
    beast::error_code ec;
    for (;;) {
      std::size_t n = co_await ex.readBody(chunk, ec);
      if (ec || n == 0) break;
      total += static_cast<std::int64_t>(n);
    }
    auto reply = table({{"bytes", total}, {"failed", static_cast<bool>(ec)}});
    co_await respond(ex, http::status::ok, reply);
  } else {
    auto reply = table({{"path", ex.path()}});
    co_await respond(ex, http::status::ok, reply);
  }
}

struct HttpServer : ::testing::Test {
  ServerSettings settings = [] {
    ServerSettings s;
    s.headerTimeout = 400ms;
    s.idleTimeout = 300ms;
    s.drainTime = 1s;
    return s;
  }();
  test::TestServer server{settings, testHandler};

  std::string raw(const std::string& bytes, std::chrono::milliseconds limit = 5s) {
    return test::exchangeRaw(server.address(), bytes, limit);
  }
  asio::ip::tcp::endpoint endpoint() const { return test::endpointOf(server.address()); }
};

// A GET of the path on the connection, and the test handler's reply; "" when the server closed the
// connection instead.
std::string askOn(asio::ip::tcp::socket& socket, const std::string& path) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(request), ec);
  std::string reply;
  char chunk[1024];
  while (!ec && reply.find("}\n") == std::string::npos) reply.append(chunk, socket.read_some(asio::buffer(chunk), ec));
  return reply;
}

TEST_F(HttpServer, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  std::string reply = raw("GET /a%20b%2Fc?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
                          "GET /second HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto first = reply.find(R"({"path":"/a b/c"})");
  auto second = reply.find(R"({"path":"/second"})");
  ASSERT_NE(first, std::string::npos) << reply;
  ASSERT_NE(second, std::string::npos) << reply;
  EXPECT_LT(first, second);
}

TEST_F(HttpServer, RefusesMalformedRequestsCleanlyAndGoesOnServing) {
  struct Case {
    std::string request;
    std::string statusLine;
  };
  const std::array cases{
      Case{"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      Case{"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      Case{"GET http://h/a HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      Case{"GET * HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      Case{"GET /a HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      Case{"GET /a HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(17000, 'x') + "\r\n\r\n",
           "HTTP/1.1 431 Request Header Fields Too Large"},
      Case{"POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
           "HTTP/1.1 400 Bad Request"},
      // A body whose length two headers could tell, or a coding other than exactly "chunked".
      Case{"POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello",
           "HTTP/1.1 400 Bad Request"},
      Case{"POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n\r\nhello",
           "HTTP/1.1 400 Bad Request"},
      Case{"POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\nhello",
           "HTTP/1.1 400 Bad Request"},
      Case{"POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello",
           "HTTP/1.1 400 Bad Request"},
      Case{"POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\nhello", "HTTP/1.1 400 Bad Request"},
      Case{"POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
           "HTTP/1.1 400 Bad Request"},
      Case{"POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5\r\nhello\r\n0\r\n\r\n",
           "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& [request, statusLine] : cases) {
    std::string reply = raw(request);
    EXPECT_EQ(reply.substr(0, statusLine.size()), statusLine) << request.substr(0, 60);
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  }
  EXPECT_EQ(test::request(server.address(), http::verb::get, "/still").body(), "{\"path\":\"/still\"}\n");
}

TEST_F(HttpServer, CutsAHeaderThatDoesNotArriveInTimeWithoutHoldingUpOthers) {
  asio::io_context io;
  asio::ip::tcp::socket dribbler(io);
  dribbler.connect(endpoint());
  auto start = Clock::now();
  // One byte every 50 ms: each read is quick, but the header as a whole is late.
  std::thread writer([&] {
    const std::string header = "GET /slow HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(200, 'p');
    for (char c : header) {
      boost::system::error_code ec;
      asio::write(dribbler, asio::buffer(&c, 1), ec);
      if (ec) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  // Others are served meanwhile.
  EXPECT_EQ(test::request(server.address(), http::verb::get, "/fast").result_int(), 200);
  char byte;
  boost::system::error_code ec;
  asio::read(dribbler, asio::buffer(&byte, 1), ec);
  auto elapsed = Clock::now() - start;
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_GE(elapsed, 350ms);
  EXPECT_LT(elapsed, 3s);
  // The writer ends at its first failed write; the socket is closed only after it.
  writer.join();
  dribbler.close();
}

TEST(HttpServerClose, TakesNoFurtherRequestOnAKeptAliveConnection) {
  IoThreads io(2);
  Error error;
  auto server = Server::listen(io.context(), "127.0.0.1:0", ServerSettings{}, testHandler, error);
  ASSERT_TRUE(server) << error.message();
  server->start();
  auto address = server->address();
  auto colon = address.rfind(':');
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  socket.connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))});
  auto ask = [&](const std::string& path) { return askOn(socket, path); };
  EXPECT_NE(ask("/before").find(R"({"path":"/before"})"), std::string::npos);
  server->close();
  server->wait();
  EXPECT_EQ(ask("/after"), "");
}

TEST(HttpServerLimits, ClosesConnectionsBeyondThePeerLimitAndPushesOutTheOldestUntrusted) {
  ServerSettings settings;
  settings.peerConnections = 3;
  settings.untrustedConnections = 5;
  settings.trustedConnections = 2;
  test::TestServer server(settings, testHandler);
  const auto address = server.address();
  const auto target = test::endpointOf(address);
  asio::io_context io;
  using Socket = std::unique_ptr<asio::ip::tcp::socket>;
  auto connectFrom = [&](const char* from) { return test::connectFrom(io, from, target); };
  auto ask = [](asio::ip::tcp::socket& socket, const std::string& path = "/here") { return askOn(socket, path); };
  auto served = [](const std::string& path) { return R"({"path":")" + path + "\"}"; };

  // One address has its share, and no more.
  std::vector<Socket> first;
  for (int i = 0; i < 3; ++i) {
    first.push_back(connectFrom("127.0.0.1"));
    EXPECT_NE(ask(*first.back()).find(served("/here")), std::string::npos);
  }
  EXPECT_EQ(ask(*connectFrom("127.0.0.1")), "");
  // Another address fills the untrusted places.
  std::vector<Socket> second;
  for (int i = 0; i < 2; ++i) {
    second.push_back(connectFrom("127.0.0.2"));
    EXPECT_NE(ask(*second.back()).find(served("/here")), std::string::npos);
  }
  // A newcomer pushes out the oldest untrusted connection, and is served.
  auto third = connectFrom("127.0.0.3");
  EXPECT_NE(ask(*third, "/trusted").find(served("/trusted")), std::string::npos);
  EXPECT_EQ(ask(*first.front()), "") << "the oldest was kept";
  EXPECT_NE(ask(*first.back()).find(served("/here")), std::string::npos);
  // The trusted one stays, however many untrusted come after it.
  std::vector<Socket> more;
  for (const char* from : {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"}) {
    more.push_back(connectFrom(from));
    EXPECT_NE(ask(*more.back()).find(served("/here")), std::string::npos) << from;
  }
  EXPECT_NE(ask(*third).find(served("/here")), std::string::npos);
  // The trusted have a reserve of two; a third stays untrusted, and is pushed out like any.
  auto fourth = connectFrom("127.0.0.10"), fifth = connectFrom("127.0.0.11");
  EXPECT_NE(ask(*fourth, "/trusted").find(served("/trusted")), std::string::npos);
  EXPECT_NE(ask(*fifth, "/trusted").find(served("/trusted")), std::string::npos);
  for (const char* from : {"127.0.0.12", "127.0.0.13", "127.0.0.14", "127.0.0.15", "127.0.0.16"})
    more.push_back(connectFrom(from));
  for (auto i = more.size() - 5; i < more.size(); ++i)
    EXPECT_NE(ask(*more[i]).find(served("/here")), std::string::npos);
  EXPECT_NE(ask(*third).find(served("/here")), std::string::npos);
  EXPECT_NE(ask(*fourth).find(served("/here")), std::string::npos);
  EXPECT_EQ(ask(*fifth), "");
}

TEST_F(HttpServer, ADroppedRefusalClosesAtOnce) {
  // The refusal arrives, and the connection ends with it, though the client still holds its end.
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect(endpoint());
  const std::string request = "GET /drop HTTP/1.1\r\nHost: h\r\n\r\n";
  asio::write(client, asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  auto start = Clock::now();
  asio::read(client, asio::dynamic_buffer(reply), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_LT(Clock::now() - start, settings.drainTime / 2);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 409")) << reply;
}

TEST_F(HttpServer, ClosesAKeptAliveConnectionAfterItsIdleTime) {
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect(endpoint());
  const std::string request = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  asio::write(client, asio::buffer(request));
  std::string received;
  boost::system::error_code ec;
  auto start = Clock::now();
  char chunk[1024];
  while (!ec) received.append(chunk, client.read_some(asio::buffer(chunk), ec));
  EXPECT_NE(received.find(R"({"path":"/a"})"), std::string::npos);
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(HttpServer, ARefusalReachesAClientThatIsStillSendingItsBody) {
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect(endpoint());
  const std::string head = "POST /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 67108864\r\n\r\n";
  asio::write(client, asio::buffer(head));
  std::atomic<bool> done{false};
  std::thread sender([&] {
    std::vector<char> chunk(64 * 1024, 'z');
    boost::system::error_code ec;
    while (!done && !ec) asio::write(client, asio::buffer(chunk), ec);
  });
  std::string received;
  boost::system::error_code ec;
  char buffer[4096];
  while (received.find("\r\n\r\n") == std::string::npos || received.size() < received.find("\r\n\r\n") + 4 + 35) {
    std::size_t n = client.read_some(asio::buffer(buffer), ec);
    received.append(buffer, n);
    if (ec) break;
  }
  done = true;
  client.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sender.join();
  EXPECT_EQ(received.substr(0, 21), "HTTP/1.1 409 Conflict") << received;
  EXPECT_NE(received.find("Connection: close"), std::string::npos);
  EXPECT_NE(received.find(R"({"error":"Aktarım başlatılamadı"})"), std::string::npos);
}

TEST_F(HttpServer, JsonBodiesAreReadUpToTheLimit) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const std::string refused = "{\"error\":\"Geçersiz istek\"}\n";
  const std::string longValue = R"({"mode":")" + std::string(8192 - 11, 'x') + R"("})";
  ASSERT_EQ(longValue.size(), 8192u);
  const std::array cases{
      Case{"", 400, refused},
      Case{R"({"MODE":"receive"})", 200, "{\"mode\":\"receive\"}\n"},
      Case{R"({"mode":"receive","ip":""})", 400, refused},
      Case{longValue, 200, "{\"mode\":\"" + std::string(8181, 'x') + "\"}\n"},
      Case{longValue + "   ", 200, "{\"mode\":\"" + std::string(8181, 'x') + "\"}\n"},
      Case{R"({"mode":")" + std::string(9000, 'x') + R"("})", 400, refused},
      Case{R"({"mode":"send"})" + std::string(9000, ' '), 200, "{\"mode\":\"send\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = test::request(server.address(), http::verb::post, "/decode", {}, c.body);
    EXPECT_EQ(r.result_int(), c.status) << c.body.size();
    EXPECT_EQ(r.body(), c.reply) << c.body.size();
    // A body left partly unread ends the connection.
    EXPECT_EQ(r.keep_alive(), c.body.size() <= 8192) << c.body.size();
  }
}

TEST_F(HttpServer, StreamsLargeAndChunkedBodies) {
  auto r = test::request(server.address(), http::verb::post, "/body", {}, std::string(5 * 1024 * 1024 + 7, 'b'));
  EXPECT_EQ(r.body(), "{\"bytes\":5242887,\"failed\":false}\n");
  std::string chunked = raw("POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                            "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_NE(chunked.find("{\"bytes\":11,\"failed\":false}"), std::string::npos) << chunked;
}

TEST_F(HttpServer, TellsAWaitingClientToContinueOnlyWhenTheBodyIsRead) {
  std::string refused = raw("POST /refuse HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(refused.find("100 Continue"), std::string::npos);
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 409");
  std::string read = raw("POST /body HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n"
                         "Connection: close\r\n\r\nabcd");
  EXPECT_EQ(read.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_NE(read.find("{\"bytes\":4,\"failed\":false}"), std::string::npos);
}

} // namespace
} // namespace movinara
