#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/socket_address.hpp"
#include "platform/sockets.hpp"

namespace quorvel::platform {
namespace {

SOCKET native(SocketHandle handle) { return static_cast<SOCKET>(handle); }

}  // namespace

bool socketsReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

SocketHandle openStream(int family) {
  SOCKET s = ::WSASocketW(family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  if (family == 6) {
    DWORD one = 1;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  return static_cast<SocketHandle>(s);
}

void closeSocket(SocketHandle handle) {
  if (handle != kNoSocket) ::closesocket(native(handle));
}

bool setNonBlocking(SocketHandle handle) {
  u_long one = 1;
  return ::ioctlsocket(native(handle), FIONBIO, &one) == 0;
}

void setNoDelay(SocketHandle handle) {
  BOOL one = TRUE;
  ::setsockopt(native(handle), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

bool bindAndListen(SocketHandle handle, const SocketAddress& address, int backlog) {
  // Exclusive use, so that no other program can take over the port.
  BOOL one = TRUE;
  ::setsockopt(native(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_storage storage;
  int length = toNative(address, storage);
  return ::bind(native(handle), reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
         ::listen(native(handle), backlog) == 0;
}

bool startConnect(SocketHandle handle, const SocketAddress& address) {
  sockaddr_storage storage;
  int length = toNative(address, storage);
  if (::connect(native(handle), reinterpret_cast<sockaddr*>(&storage), length) == 0) return true;
  int error = WSAGetLastError();
  return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}

bool connectSucceeded(SocketHandle handle) {
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(native(handle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
    return false;
  return error == 0;
}

SocketHandle acceptOne(SocketHandle listener, bool& wouldBlock) {
  wouldBlock = false;
  SOCKET s = ::accept(native(listener), nullptr, nullptr);
  if (s != INVALID_SOCKET) return static_cast<SocketHandle>(s);
  int error = WSAGetLastError();
  wouldBlock = error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEINTR;
  return kNoSocket;
}

Transfer receiveSome(SocketHandle handle, void* data, std::size_t size) {
  int chunk = size > 1 << 30 ? 1 << 30 : static_cast<int>(size);
  int n = ::recv(native(handle), static_cast<char*>(data), chunk, 0);
  if (n > 0) return {IoStatus::done, static_cast<std::size_t>(n)};
  if (n == 0) return {IoStatus::closed, 0};
  int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAEINTR) return {IoStatus::wouldBlock, 0};
  return {IoStatus::failed, 0};
}

Transfer sendSome(SocketHandle handle, const void* data, std::size_t size) {
  int chunk = size > 1 << 30 ? 1 << 30 : static_cast<int>(size);
  int n = ::send(native(handle), static_cast<const char*>(data), chunk, 0);
  if (n >= 0) return {IoStatus::done, static_cast<std::size_t>(n)};
  int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAEINTR) return {IoStatus::wouldBlock, 0};
  return {IoStatus::failed, 0};
}

void shutdownBoth(SocketHandle handle) { ::shutdown(native(handle), SD_BOTH); }
void shutdownSend(SocketHandle handle) { ::shutdown(native(handle), SD_SEND); }

bool localAddress(SocketHandle handle, SocketAddress& out) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (::getsockname(native(handle), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return false;
  return fromNative(storage, out);
}

bool peerAddress(SocketHandle handle, SocketAddress& out) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (::getpeername(native(handle), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return false;
  return fromNative(storage, out);
}

long long unreadBytes(SocketHandle) { return -1; }

int waitReady(SocketHandle handle, Wait what, int timeoutMs) {
  WSAPOLLFD entry{};
  entry.fd = native(handle);
  entry.events = what == Wait::read ? POLLRDNORM : POLLWRNORM;
  int n = ::WSAPoll(&entry, 1, timeoutMs);
  if (n == SOCKET_ERROR) return -1;
  return n > 0 ? 1 : 0;
}

}  // namespace quorvel::platform
