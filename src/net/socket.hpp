#pragma once
// TCP with absolute deadlines. Every blocking call waits at most until the
// socket's deadline; breakOff() from any thread ends every blocked call on the
// socket at once with an error.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "net/deadline.hpp"
#include "net/endpoint.hpp"
#include "platform/sockets.hpp"

namespace quorvel::net {

enum class IoError { deadline, closed, broken, failed };

// Faults of the socket layer carry no user text; callers put their own.
struct IoFault {
  IoError kind;
};
template <class T = void>
using IoResult = std::expected<T, IoFault>;

class Socket {
 public:
  Socket() = default;
  explicit Socket(platform::SocketHandle handle);
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // abandon, when given, ends the wait for the connection as breakOff()
  // would once it turns true (the socket does not exist for others yet).
  static IoResult<Socket> connect(const Endpoint& to, Deadline deadline, const std::atomic<bool>* abandon = nullptr);

  bool valid() const { return handle_ != platform::kNoSocket; }
  void setDeadline(Deadline deadline) { deadline_.store(deadline.time_since_epoch().count()); }
  Deadline deadline() const { return Deadline(Clock::duration(deadline_.load())); }

  // Reads what is there (at least one byte); 0 means end of stream.
  IoResult<std::size_t> readSome(std::span<std::uint8_t> into);
  IoResult<> readExact(std::span<std::uint8_t> into);
  // waited, when given, tells whether the data did not fit into the
  // system's buffers at once, so that the peer has not read what came before.
  IoResult<> writeAll(ByteView data, bool* waited = nullptr);
  // Bytes written that the peer has not taken yet, or -1 where unknown.
  long long unreadBytes() const;
  void closeWrite();
  // Safe from any thread while another thread uses the socket.
  void breakOff();
  bool broken() const { return broken_.load(); }
  void close();

  std::optional<Endpoint> localEndpoint() const;
  std::optional<Endpoint> peerEndpoint() const;
  platform::SocketHandle handle() const { return handle_; }

 private:
  IoResult<> waitFor(platform::Wait what, const std::atomic<bool>* abandon = nullptr);
  IoResult<> pause(std::chrono::milliseconds span);

  platform::SocketHandle handle_ = platform::kNoSocket;
  std::atomic<Clock::rep> deadline_{kNoDeadline.time_since_epoch().count()};
  std::atomic<bool> broken_{false};
};

class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  static IoResult<Listener> listen(const Endpoint& at, int backlog = 64);
  // Waits for the next connection until the deadline or breakOff().
  IoResult<Socket> accept(Deadline deadline = kNoDeadline);
  void breakOff();
  void close();
  bool valid() const { return handle_ != platform::kNoSocket; }
  std::optional<Endpoint> localEndpoint() const;

 private:
  platform::SocketHandle handle_ = platform::kNoSocket;
  std::atomic<bool> broken_{false};
};

}  // namespace quorvel::net
