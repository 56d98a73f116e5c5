#pragma once
// The operating system's socket calls behind one small interface, so that the
// deadline socket above them is the same code on every platform.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::platform {

using SocketHandle = std::intptr_t;
constexpr SocketHandle kNoSocket = -1;

enum class IoStatus { done, wouldBlock, closed, failed };

// What one receive or send call moved: how it ended and how many bytes.
struct Transfer {
  IoStatus status;
  std::size_t count;
};

// Socket addresses in a neutral form: family 4 or 6, 4 or 16 address bytes.
struct SocketAddress {
  int family = 4;
  std::uint8_t bytes[16] = {};
  std::uint16_t port = 0;
  std::uint32_t scope = 0;
};

bool socketsReady();  // starts the socket library once (WSAStartup on Windows)
SocketHandle openStream(int family);
void closeSocket(SocketHandle handle);
bool setNonBlocking(SocketHandle handle);
void setNoDelay(SocketHandle handle);
bool bindAndListen(SocketHandle handle, const SocketAddress& address, int backlog);
// Starts a non-blocking connect; true when it completed or is in progress.
bool startConnect(SocketHandle handle, const SocketAddress& address);
bool connectSucceeded(SocketHandle handle);
SocketHandle acceptOne(SocketHandle listener, bool& wouldBlock);
Transfer receiveSome(SocketHandle handle, void* data, std::size_t size);
Transfer sendSome(SocketHandle handle, const void* data, std::size_t size);
void shutdownBoth(SocketHandle handle);
void shutdownSend(SocketHandle handle);
bool localAddress(SocketHandle handle, SocketAddress& out);
bool peerAddress(SocketHandle handle, SocketAddress& out);
// Bytes sent that the peer has not taken yet (not acknowledged), or -1 where
// the system does not tell.
long long unreadBytes(SocketHandle handle);

enum class Wait { read, write };
// Waits at most timeoutMs for the socket to become ready; returns 1 when
// ready (or in error/hang-up), 0 on time-out, -1 on failure.
int waitReady(SocketHandle handle, Wait what, int timeoutMs);

}  // namespace quorvel::platform
