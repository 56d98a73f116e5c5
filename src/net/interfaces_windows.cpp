#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "net/interfaces.hpp"

namespace quorvel::net {
namespace {

// The adapter list is usually a few kilobytes; the call says when it needs more.
constexpr ULONG kFirstBufferBytes = 16 * 1024;
constexpr int kAttempts = 4;

std::string narrowName(const wchar_t* wide) {
  if (!wide) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

}  // namespace

std::optional<std::vector<Interface>> listInterfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = kFirstBufferBytes;
  std::vector<unsigned char> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < kAttempts && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign(size, 0);
    status = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (status == ERROR_NO_DATA) return std::vector<Interface>{};
  if (status != NO_ERROR) return std::nullopt;

  std::vector<Interface> list;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
    Interface entry;
    entry.name = narrowName(adapter->FriendlyName);
    entry.up = adapter->OperStatus == IfOperStatusUp;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (!address) continue;
      InterfaceAddress found;
      if (address->sa_family == AF_INET) {
        found.address.address.family = 4;
        std::memcpy(found.address.address.bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
      } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        found.address.address.family = 6;
        std::memcpy(found.address.address.bytes, &v6->sin6_addr, 16);
        found.address.address.scope = v6->sin6_scope_id;
      } else {
        continue;
      }
      found.prefixLength = unicast->OnLinkPrefixLength;
      entry.addresses.push_back(found);
    }
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace quorvel::net
