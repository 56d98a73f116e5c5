#include "net/socket.hpp"

#include <algorithm>
#include <thread>

namespace quorvel::net {

Socket::Socket(platform::SocketHandle handle) : handle_(handle) {}

Socket::Socket(Socket&& other) noexcept
    : handle_(std::exchange(other.handle_, platform::kNoSocket)),
      deadline_(other.deadline_.load()),
      broken_(other.broken_.load()) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, platform::kNoSocket);
    deadline_.store(other.deadline_.load());
    broken_.store(other.broken_.load());
  }
  return *this;
}

Socket::~Socket() { close(); }

IoResult<Socket> Socket::connect(const Endpoint& to, Deadline deadline, const std::atomic<bool>* abandon) {
  if (!platform::socketsReady()) return std::unexpected(IoFault{IoError::failed});
  auto handle = platform::openStream(to.address.family);
  if (handle == platform::kNoSocket) return std::unexpected(IoFault{IoError::failed});
  Socket socket(handle);
  socket.setDeadline(deadline);
  if (!platform::setNonBlocking(handle) || !platform::startConnect(handle, to.address))
    return std::unexpected(IoFault{IoError::failed});
  if (auto ready = socket.waitFor(platform::Wait::write, abandon); !ready) return std::unexpected(ready.error());
  if (!platform::connectSucceeded(handle)) return std::unexpected(IoFault{IoError::failed});
  platform::setNoDelay(handle);
  socket.setDeadline(kNoDeadline);
  return socket;
}

IoResult<> Socket::waitFor(platform::Wait what, const std::atomic<bool>* abandon) {
  for (;;) {
    if (broken_.load() || (abandon && abandon->load())) return std::unexpected(IoFault{IoError::broken});
    Deadline deadline = this->deadline();
    if (Clock::now() >= deadline) return std::unexpected(IoFault{IoError::deadline});
    int ready = platform::waitReady(handle_, what, sliceUntil(deadline));
    if (ready < 0) return std::unexpected(IoFault{IoError::failed});
    if (ready > 0) {
      if (broken_.load()) return std::unexpected(IoFault{IoError::broken});
      return {};
    }
  }
}

IoResult<std::size_t> Socket::readSome(std::span<std::uint8_t> into) {
  if (!valid()) return std::unexpected(IoFault{IoError::failed});
  if (into.empty()) return 0;
  for (;;) {
    if (auto ready = waitFor(platform::Wait::read); !ready) return std::unexpected(ready.error());
    auto got = platform::receiveSome(handle_, into.data(), into.size());
    if (got.status == platform::IoStatus::done) return got.count;
    if (got.status == platform::IoStatus::closed) return 0;
    if (got.status == platform::IoStatus::failed) return std::unexpected(IoFault{IoError::failed});
  }
}

IoResult<> Socket::readExact(std::span<std::uint8_t> into) {
  while (!into.empty()) {
    auto got = readSome(into);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(IoFault{IoError::closed});
    into = into.subspan(*got);
  }
  return {};
}

IoResult<> Socket::writeAll(ByteView data, bool* waited) {
  if (!valid()) return std::unexpected(IoFault{IoError::failed});
  if (waited) *waited = false;
  // A socket that polls writable and still takes nothing would make this
  // loop spin; after such a round it sleeps, longer each time, instead.
  constexpr std::chrono::milliseconds kFirstPause{1}, kLongestPause{64};
  std::chrono::milliseconds idle{0};
  while (!data.empty()) {
    if (broken_.load()) return std::unexpected(IoFault{IoError::broken});
    auto sent = platform::sendSome(handle_, data.data(), data.size());
    if (sent.status == platform::IoStatus::done && sent.count > 0) {
      data = data.subspan(std::min(sent.count, data.size()));
      idle = std::chrono::milliseconds(0);
      continue;
    }
    if (sent.status == platform::IoStatus::failed || sent.status == platform::IoStatus::closed)
      return std::unexpected(IoFault{IoError::failed});
    if (waited) *waited = true;
    if (idle.count() > 0)
      if (auto slept = pause(idle); !slept) return std::unexpected(slept.error());
    idle = std::clamp(idle * 2, kFirstPause, kLongestPause);
    if (auto ready = waitFor(platform::Wait::write); !ready) return std::unexpected(ready.error());
  }
  return {};
}

// Sleeps for the span, but no further than the deadline and no longer than
// breakOff() takes to be noticed.
IoResult<> Socket::pause(std::chrono::milliseconds span) {
  Deadline until = std::min(Clock::now() + span, deadline());
  for (;;) {
    if (broken_.load()) return std::unexpected(IoFault{IoError::broken});
    auto now = Clock::now();
    if (now >= deadline()) return std::unexpected(IoFault{IoError::deadline});
    if (now >= until) return {};
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(kWakeSliceMs)));
  }
}

long long Socket::unreadBytes() const { return valid() ? platform::unreadBytes(handle_) : -1; }

void Socket::closeWrite() {
  if (valid()) platform::shutdownSend(handle_);
}

void Socket::breakOff() {
  broken_.store(true);
  if (valid()) platform::shutdownBoth(handle_);
}

void Socket::close() {
  platform::closeSocket(std::exchange(handle_, platform::kNoSocket));
}

std::optional<Endpoint> Socket::localEndpoint() const {
  Endpoint endpoint;
  if (!valid() || !platform::localAddress(handle_, endpoint.address)) return std::nullopt;
  return endpoint;
}

std::optional<Endpoint> Socket::peerEndpoint() const {
  Endpoint endpoint;
  if (!valid() || !platform::peerAddress(handle_, endpoint.address)) return std::nullopt;
  return endpoint;
}

Listener::Listener(Listener&& other) noexcept
    : handle_(std::exchange(other.handle_, platform::kNoSocket)), broken_(other.broken_.load()) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, platform::kNoSocket);
    broken_.store(other.broken_.load());
  }
  return *this;
}

Listener::~Listener() { close(); }

IoResult<Listener> Listener::listen(const Endpoint& at, int backlog) {
  if (!platform::socketsReady()) return std::unexpected(IoFault{IoError::failed});
  auto handle = platform::openStream(at.address.family);
  if (handle == platform::kNoSocket) return std::unexpected(IoFault{IoError::failed});
  Listener listener;
  listener.handle_ = handle;
  if (!platform::setNonBlocking(handle) || !platform::bindAndListen(handle, at.address, backlog))
    return std::unexpected(IoFault{IoError::failed});
  return listener;
}

IoResult<Socket> Listener::accept(Deadline deadline) {
  for (;;) {
    if (broken_.load()) return std::unexpected(IoFault{IoError::broken});
    if (!valid()) return std::unexpected(IoFault{IoError::failed});
    if (Clock::now() >= deadline) return std::unexpected(IoFault{IoError::deadline});
    int ready = platform::waitReady(handle_, platform::Wait::read, sliceUntil(deadline));
    if (ready < 0) return std::unexpected(IoFault{IoError::failed});
    if (ready == 0) continue;
    if (broken_.load()) return std::unexpected(IoFault{IoError::broken});
    bool wouldBlock = false;
    auto handle = platform::acceptOne(handle_, wouldBlock);
    if (handle != platform::kNoSocket) {
      Socket socket(handle);
      if (!platform::setNonBlocking(handle)) continue;
      platform::setNoDelay(handle);
      return socket;
    }
    if (!wouldBlock) return std::unexpected(IoFault{IoError::failed});
  }
}

void Listener::breakOff() {
  broken_.store(true);
  if (valid()) platform::shutdownBoth(handle_);
}

void Listener::close() { platform::closeSocket(std::exchange(handle_, platform::kNoSocket)); }

std::optional<Endpoint> Listener::localEndpoint() const {
  Endpoint endpoint;
  if (!valid() || !platform::localAddress(handle_, endpoint.address)) return std::nullopt;
  return endpoint;
}

}  // namespace quorvel::net
