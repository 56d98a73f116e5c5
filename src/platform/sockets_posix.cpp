#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/socket_address.hpp"
#include "platform/sockets.hpp"

namespace quorvel::platform {

bool socketsReady() {
  // A peer that goes away must give an error, not end the process.
  static const bool ready = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  return ready;
}

SocketHandle openStream(int family) {
  int fd = ::socket(family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  if (family == 6) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  return fd;
}

void closeSocket(SocketHandle handle) {
  if (handle != kNoSocket) ::close(static_cast<int>(handle));
}

bool setNonBlocking(SocketHandle handle) {
  int fd = static_cast<int>(handle);
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void setNoDelay(SocketHandle handle) {
  int one = 1;
  ::setsockopt(static_cast<int>(handle), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool bindAndListen(SocketHandle handle, const SocketAddress& address, int backlog) {
  int fd = static_cast<int>(handle);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage;
  socklen_t length = static_cast<socklen_t>(toNative(address, storage));
  return ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 && ::listen(fd, backlog) == 0;
}

bool startConnect(SocketHandle handle, const SocketAddress& address) {
  sockaddr_storage storage;
  socklen_t length = static_cast<socklen_t>(toNative(address, storage));
  if (::connect(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&storage), length) == 0) return true;
  return errno == EINPROGRESS || errno == EINTR;
}

bool connectSucceeded(SocketHandle handle) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(static_cast<int>(handle), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  return error == 0;
}

SocketHandle acceptOne(SocketHandle listener, bool& wouldBlock) {
  wouldBlock = false;
  int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) return fd;
  wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED;
  return kNoSocket;
}

Transfer receiveSome(SocketHandle handle, void* data, std::size_t size) {
  ssize_t n = ::recv(static_cast<int>(handle), data, size, 0);
  if (n > 0) return {IoStatus::done, static_cast<std::size_t>(n)};
  if (n == 0) return {IoStatus::closed, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {IoStatus::wouldBlock, 0};
  return {IoStatus::failed, 0};
}

Transfer sendSome(SocketHandle handle, const void* data, std::size_t size) {
  ssize_t n = ::send(static_cast<int>(handle), data, size, MSG_NOSIGNAL);
  if (n >= 0) return {IoStatus::done, static_cast<std::size_t>(n)};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {IoStatus::wouldBlock, 0};
  return {IoStatus::failed, 0};
}

void shutdownBoth(SocketHandle handle) { ::shutdown(static_cast<int>(handle), SHUT_RDWR); }
void shutdownSend(SocketHandle handle) { ::shutdown(static_cast<int>(handle), SHUT_WR); }

bool localAddress(SocketHandle handle, SocketAddress& out) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return false;
  return fromNative(storage, out);
}

bool peerAddress(SocketHandle handle, SocketAddress& out) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return false;
  return fromNative(storage, out);
}

long long unreadBytes(SocketHandle handle) {
#ifdef SIOCOUTQ
  int queued = 0;
  if (::ioctl(static_cast<int>(handle), SIOCOUTQ, &queued) == 0) return queued;
#endif
  return -1;
}

int waitReady(SocketHandle handle, Wait what, int timeoutMs) {
  pollfd entry{static_cast<int>(handle), static_cast<short>(what == Wait::read ? POLLIN : POLLOUT), 0};
  int n = ::poll(&entry, 1, timeoutMs);
  if (n < 0) return errno == EINTR ? 0 : -1;
  return n > 0 ? 1 : 0;
}

}  // namespace quorvel::platform
