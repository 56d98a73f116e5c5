// The page's HTTP server over loopback: the write time-out across all
// replies of a connection, the header bound, and which connection gives way
// when the connection bound is reached.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "net/http_server.hpp"
#include "net/socket.hpp"

namespace quorvel::net {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReplySize = 12 << 20;

// A server on a loopback port that answers every request with one body.
struct Replies {
  Replies(HttpSettings settings, std::string body)
      : server(settings, [body = std::move(body)](HttpExchange&) {
          HttpResponse response;
          response.body = body;
          return response;
        }) {
    listener = std::move(*Listener::listen(*Endpoint::parse("127.0.0.1", 0)));
    port = listener.localEndpoint()->port();
    serving = std::thread([this] { server.serve(listener); });
  }
  ~Replies() {
    server.close();
    serving.join();
    server.waitIdle(after(5s));
  }
  HttpServer server;
  Listener listener;
  std::uint16_t port = 0;
  std::thread serving;
};

// Every reply kReplySize bytes.
struct BigReplies : Replies {
  explicit BigReplies(HttpSettings settings) : Replies(settings, std::string(kReplySize, 'x')) {}
};

// Asks for `replies` replies one after the other on one connection and
// reads them at about 12 MB/s; the number of replies that arrived whole.
int slowlyRead(std::uint16_t port, int replies) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 64 << 10;  // a fixed, small receive buffer: the reader sets the pace
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Socket client(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
  std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int whole = 0;
  std::uint8_t chunk[100 << 10];
  for (int i = 0; i < replies; ++i) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    std::size_t got = 0, wanted = 0;
    std::string head;
    while (wanted == 0 || got < wanted) {
      std::this_thread::sleep_for(5ms);
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return whole;
      if (wanted == 0) {
        head.append(reinterpret_cast<char*>(chunk), static_cast<std::size_t>(n));
        auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        wanted = kReplySize;
        got = head.size() - end - 4;
      } else {
        got += static_cast<std::size_t>(n);
      }
    }
    if (got == wanted) ++whole;
  }
  return whole;
}

// Every reply of a connection draws on one write time-out: a client that
// reads slowly cannot make each new request buy it another full one.
TEST(HttpServer, WriteTimeOutCoversAllRepliesOfAConnection) {
  HttpSettings settings;
  settings.writeTimeout = 1s;
  BigReplies host(settings);
  // The system's buffers take about 4 MB of each reply at once; the rest
  // keeps the writer waiting for about 0.6 s, three replies for more than 1 s.
  EXPECT_LT(slowlyRead(host.port, 3), 3);
}

TEST(HttpServer, ReaderWithinTheWriteTimeOutGetsEveryReply) {
  HttpSettings settings;
  settings.writeTimeout = 60s;
  BigReplies host(settings);
  EXPECT_EQ(slowlyRead(host.port, 2), 2);
}

// Every reply "ok".
struct SmallReplies : Replies {
  explicit SmallReplies(HttpSettings settings) : Replies(settings, "ok") {}
};

Socket connectTo(std::uint16_t port) {
  auto socket = Socket::connect(*Endpoint::parse("127.0.0.1", port), after(5s));
  EXPECT_TRUE(socket);
  socket->setDeadline(after(10s));
  return std::move(*socket);
}

// What arrives until the server closes or the deadline passes.
std::string readAll(Socket& socket) {
  std::string all;
  std::uint8_t chunk[4096];
  for (;;) {
    auto got = socket.readSome(chunk);
    if (!got || *got == 0) return all;
    all.append(reinterpret_cast<char*>(chunk), *got);
  }
}

// The status code of the reply to one request on a new connection; 0 when the
// connection ends without one.
int statusOf(std::uint16_t port, const std::string& request) {
  Socket client = connectTo(port);
  if (!client.writeAll(asBytes(request))) return 0;
  std::string reply = readAll(client);
  if (reply.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(reply.substr(9, 3));
}

// The header bound covers the request line and all fields together, however
// they arrive: many small fields as much as one large one.
TEST(HttpServer, HeaderLimitBoundsTheWholeBlock) {
  SmallReplies host(HttpSettings{});
  auto withFields = [](std::size_t count, std::size_t valueSize) {
    std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (std::size_t i = 0; i < count; ++i) request += "f" + std::to_string(i) + ": " + std::string(valueSize, 'v') + "\r\n";
    return request + "\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"a few fields", withFields(3, 10), 200},
      {"just within 8192 bytes", withFields(1, 8000), 200},
      {"one field of 8200 bytes", withFields(1, 8200), 431},
      {"2000 small fields", withFields(2000, 1), 431},
      {"300 fields of 30 bytes", withFields(300, 30), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusOf(host.port, c.request), c.status) << c.request.size() << " bytes";
  }
}

// Connections that only linger after an error reply do not hold the bound
// against a real request.
TEST(HttpServer, LingeringConnectionsGiveWay) {
  HttpSettings settings;
  settings.connectionLimit = 8;
  SmallReplies host(settings);
  std::vector<Socket> lingering;
  for (int i = 0; i < 8; ++i) {
    lingering.push_back(connectTo(host.port));
    ASSERT_TRUE(lingering.back().writeAll(asBytes("X\r\n\r\n")));
  }
  // Each has its 400 and is lingering now; none of them closes.
  for (auto& socket : lingering) {
    std::uint8_t chunk[512];
    auto got = socket.readSome(chunk);
    ASSERT_TRUE(got && *got > 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(chunk), 12), "HTTP/1.1 400");
  }
  EXPECT_EQ(statusOf(host.port, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"), 200);
}

// A connection that has just been admitted gets its chance to send its
// request: the next newcomer pushes out the oldest slow one, not it.
TEST(HttpServer, NewConnectionIsNotPushedOutFirst) {
  HttpSettings settings;
  settings.connectionLimit = 8;
  SmallReplies host(settings);
  std::vector<Socket> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(connectTo(host.port));
    ASSERT_TRUE(slow.back().writeAll(asBytes("GET / HTTP/1.1\r\n")));
  }
  Socket real = connectTo(host.port);
  Socket next = connectTo(host.port);
  ASSERT_TRUE(next.writeAll(asBytes("GET / HTTP/1.1\r\n")));
  ASSERT_TRUE(real.writeAll(asBytes("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")));
  std::string reply = readAll(real);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
}

}  // namespace
}  // namespace quorvel::net
