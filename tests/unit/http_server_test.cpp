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

// A server on a loopback port whose every reply is kReplySize bytes.
struct BigReplies {
  explicit BigReplies(HttpSettings settings)
      : server(settings, [](HttpExchange&) {
          HttpResponse response;
          response.body.assign(kReplySize, 'x');
          return response;
        }) {
    listener = std::move(*Listener::listen(*Endpoint::parse("127.0.0.1", 0)));
    port = listener.localEndpoint()->port();
    serving = std::thread([this] { server.serve(listener); });
  }
  ~BigReplies() {
    server.close();
    serving.join();
    server.waitIdle(after(5s));
  }
  HttpServer server;
  Listener listener;
  std::uint16_t port = 0;
  std::thread serving;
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

}  // namespace
}  // namespace quorvel::net
