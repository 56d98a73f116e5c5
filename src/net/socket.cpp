#include "net/socket.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

namespace quorvel::net {
namespace {

bool parseIpv4(std::string_view text, std::uint8_t out[4]) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    unsigned value = 0;
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (value > 255 || i - start >= 3) return false;
      ++i;
    }
    if (i - start > 1 && text[start] == '0') return false;  // no octal-looking parts
    out[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseIpv6(std::string_view text, std::uint8_t out[16]) {
  std::uint16_t groups[8] = {};
  int count = 0, gap = -1;
  std::size_t i = 0;
  if (text.starts_with("::")) {
    gap = 0;
    i = 2;
    if (i == text.size()) {
      std::memset(out, 0, 16);
      return true;
    }
  }
  while (i < text.size()) {
    if (count >= 8) return false;
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && hexValue(text[i]) >= 0 && i - start < 4) {
      value = value * 16 + static_cast<unsigned>(hexValue(text[i]));
      ++i;
    }
    if (i < text.size() && text[i] == '.') {  // trailing dotted IPv4
      std::uint8_t v4[4];
      if (count > 6 || !parseIpv4(text.substr(start), v4)) return false;
      groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      i = text.size();
      break;
    }
    if (i == start) return false;
    groups[count++] = static_cast<std::uint16_t>(value);
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++i;
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return false;
    }
  }
  if (gap < 0 && count != 8) return false;
  if (gap >= 0 && count > 7) return false;
  std::uint16_t full[8] = {};
  if (gap < 0) {
    std::copy(groups, groups + 8, full);
  } else {
    int tail = count - gap;
    std::copy(groups, groups + gap, full);
    std::copy(groups + gap, groups + count, full + 8 - tail);
  }
  for (int g = 0; g < 8; ++g) {
    out[2 * g] = static_cast<std::uint8_t>(full[g] >> 8);
    out[2 * g + 1] = static_cast<std::uint8_t>(full[g]);
  }
  return true;
}

}  // namespace

std::optional<Endpoint> Endpoint::parse(std::string_view ip, std::uint16_t port) {
  Endpoint endpoint;
  endpoint.address.port = port;
  if (ip.find(':') == std::string_view::npos) {
    endpoint.address.family = 4;
    if (!parseIpv4(ip, endpoint.address.bytes)) return std::nullopt;
  } else {
    endpoint.address.family = 6;
    if (!parseIpv6(ip, endpoint.address.bytes)) return std::nullopt;
  }
  return endpoint;
}

std::string Endpoint::ipText() const {
  const auto* b = address.bytes;
  char buffer[64];
  if (address.family == 4) {
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buffer;
  }
  // RFC 5952: lower case, no leading zeros, the longest run (>1) of zero
  // groups shortened to "::", the first one on a tie; a mapped IPv4 address
  // keeps its dotted tail.
  static const std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mappedPrefix, 12) == 0) {
    std::snprintf(buffer, sizeof buffer, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return buffer;
  }
  std::uint16_t groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = static_cast<std::uint16_t>(b[2 * g] << 8 | b[2 * g + 1]);
  int bestStart = -1, bestLength = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > bestLength) {
      bestStart = start;
      bestLength = g - start;
    }
  }
  std::string text;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      text += "::";
      g += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(buffer, sizeof buffer, "%x", groups[g]);
    text += buffer;
  }
  return text;
}

std::string Endpoint::text() const {
  std::string port = std::to_string(address.port);
  if (address.family == 6) return "[" + ipText() + "]:" + port;
  return ipText() + ":" + port;
}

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
