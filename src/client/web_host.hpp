#pragma once
// The loopback web host: the six page files and the action endpoint "/rpc",
// behind the host, origin and launch-token gate.
#include <atomic>
#include <functional>
#include <string>

#include "client/client_state.hpp"
#include "net/http_server.hpp"

namespace quorvel {

inline constexpr int kActionSlots = 6;
inline constexpr const char* kTokenHeader = "X-Quorvel-Messenger";
inline constexpr const char* kQuitBody = R"({"action":"quit"})";

class WebHost {
 public:
  WebHost(std::string localAddress, std::string launchToken, std::function<void()> quit, clientState& state);

  // Runs once, on the first action request that passes the gate: the page
  // of this launch has arrived. Set before serving starts.
  void whenPageArrives(std::function<void()> arrived) { arrived_ = std::move(arrived); }

  net::HttpResponse handle(net::HttpExchange& request);

 private:
  net::HttpResponse action(net::HttpExchange& request, net::HttpResponse response);
  net::HttpResponse page(std::string_view name, std::string_view method, net::HttpResponse response);

  std::string localAddress_;
  std::string launchToken_;
  std::function<void()> quit_;
  clientState& state_;
  std::atomic<int> busy_{0};
  std::function<void()> arrived_;
  std::atomic<bool> pageArrived_{false};
};

// Path of a request target in decoded form; nullopt for a malformed target.
std::optional<std::string> decodedPath(std::string_view path);

}  // namespace quorvel
