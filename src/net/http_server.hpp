#pragma once
// A small HTTP/1.1 server over the deadline socket. Boost.Beast parses and
// writes the messages; this file owns time-outs, limits, connection tasks and
// closing. Each connection runs on a task of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/socket.hpp"

namespace quorvel::net {

struct HttpSettings {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds readTimeout{35000};
  std::chrono::milliseconds writeTimeout{210000};
  std::chrono::milliseconds idleTimeout{30000};
  std::size_t headerLimit = 8192;
  // Open page connections at most; 0 chooses by the descriptor limit.
  std::size_t connectionLimit = 0;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  // Runs on the connection's task once the reply was written or failed.
  std::function<void()> afterReply;
};

// What the handler sees of one request. The body is read only on demand.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  virtual std::string_view method() const = 0;
  virtual std::string_view target() const = 0;
  // The first field of that name, matched without regard to case.
  virtual std::optional<std::string_view> header(std::string_view name) const = 0;
  virtual std::size_t headerCount(std::string_view name) const = 0;
  // Reads the whole body within the limit; nullopt when it is larger or
  // reading fails (time-out, broken connection).
  virtual std::optional<std::string> readBody(std::size_t limit) = 0;
};

using HttpHandler = std::function<HttpResponse(HttpExchange&)>;

// The library's standard plain-text error reply, for handlers that want it.
HttpResponse httpError(HttpResponse base, int status, std::string_view text);

class HttpServer {
 public:
  HttpServer(HttpSettings settings, HttpHandler handler);
  ~HttpServer();

  // Accepts until close(); returns when the accept loop has ended.
  void serve(Listener& listener);
  // Closes the listener and every open connection at once; safe from any
  // thread and more than once.
  void close();
  // Waits until every connection task has ended, at most until the deadline.
  bool waitIdle(Deadline deadline);

  // What a connection is doing, as the bound on connections sees it: one
  // that waits for a request, or whose reader has stopped taking its reply,
  // or that only lingers before its close, may be closed to make room for
  // another.
  enum class Phase { idle, header, busy, writing, closing };

 private:
  struct Tracked {
    Phase phase = Phase::idle;
    Deadline since{};  // when the phase began; while writing, the last progress
    bool evicted = false;
  };

  class Session;  // one connection's requests, one after the other

  void runConnection(Socket& socket);
  void endConnection(Socket& socket);
  void enter(Socket& socket, Phase phase);
  bool admit(Socket& socket);
  bool evictOne(bool idleOnly);
  bool startTask(std::unique_ptr<Socket>& owned);
  void pauseAccepting(std::chrono::milliseconds span);

  HttpSettings settings_;
  HttpHandler handler_;
  std::size_t connectionLimit_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::condition_variable changed_;
  std::map<Socket*, Tracked> open_;
  std::size_t running_ = 0;
  std::size_t endedSinceTrim_ = 0;
  Listener* listener_ = nullptr;
  bool closed_ = false;
};

}  // namespace quorvel::net
