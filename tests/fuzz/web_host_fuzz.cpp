// libFuzzer target for the page host's request path: the input is everything
// one browser connection sends, HTTP requests one after another, as the HTTP
// server on a loopback listener reads it and the web host gate answers it.
// The dispatcher behind the gate is a stand-in without I/O that reads the
// action document and answers it, so that actions reach the JSON path too.
//
// Properties beyond "no crash": the connection ends by itself once the input
// has ended; the replies are whole HTTP/1.1 responses; every reply of the web
// host (all but the server's own 400 and 431) carries the security headers,
// and every action reply is a JSON object with "ok"; the server is idle
// again afterwards, its connection thread gone.
#include <dirent.h>
#include <gcrypt.h>
#include <poll.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "client/dispatcher.hpp"
#include "client/web_host.hpp"
#include "core/json.hpp"
#include "net/http_server.hpp"
#include "net/socket.hpp"
#include "platform/sockets.hpp"
#include "fuzz_support.hpp"

using namespace quorvel;
using namespace quorvel::fuzz;
using namespace std::chrono_literals;

// The host and token that the seeds use, so that the fuzzer starts past the gate.
constexpr std::string_view kFuzzHost = "127.0.0.1:41000";
constexpr std::string_view kFuzzToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

namespace quorvel {

// The dispatcher without I/O: the same reading of the action document, a
// reply that carries what it read.
Result<json::Object> rpc(clientState&, std::string body) {
  auto document = json::parseGeneric(body);
  if (!document || !document->is_object()) return fail("Die Anfrage ist ungültig.");
  const json::Value* action = json::field(document->as_object(), "action");
  if (!action || !action->is_string()) return fail("Unbekannte Aktion.");
  json::Object reply;
  reply["ok"] = true;
  reply["action"] = *action;
  reply["members"] = static_cast<double>(document->as_object().size());
  return reply;
}

}  // namespace quorvel

namespace {

struct Host {
  clientState* state = new clientState{};  // lives for the whole run
  WebHost host{std::string(kFuzzHost), std::string(kFuzzToken), [] {}, *state};
  net::HttpServer server{net::HttpSettings{}, [this](net::HttpExchange& exchange) { return host.handle(exchange); }};
  net::Listener listener;
  net::Endpoint endpoint;
};

Host* host = nullptr;

// Sends the input and half-closes, reading the replies meanwhile so that
// neither side waits for the other; returns everything the server wrote.
std::string exchange(const std::uint8_t* data, std::size_t size) {
  auto socket = net::Socket::connect(host->endpoint, net::after(5s));
  trapUnless(socket.has_value());
  const auto handle = socket->handle();
  std::string replies;
  std::size_t sent = 0;
  bool halfClosed = false;
  const auto deadline = net::after(20s);
  for (;;) {
    if (sent == size && !halfClosed) {
      socket->closeWrite();
      halfClosed = true;
    }
    pollfd fd{static_cast<int>(handle), static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
    trapUnless(net::Clock::now() < deadline);  // the server must end the connection by itself
    if (poll(&fd, 1, 100) <= 0) continue;
    if (fd.revents & POLLOUT) {
      auto done = platform::sendSome(handle, data + sent, size - sent);
      if (done.status == platform::IoStatus::done) sent += done.count;
      if (done.status == platform::IoStatus::closed || done.status == platform::IoStatus::failed) {
        sent = size;  // the server has stopped reading: the rest is dropped
        halfClosed = true;
      }
    }
    if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      auto got = platform::receiveSome(handle, buffer, sizeof buffer);
      if (got.status == platform::IoStatus::done) replies.append(buffer, got.count);
      if (got.status == platform::IoStatus::closed || got.status == platform::IoStatus::failed) break;
    }
  }
  return replies;
}

// Checks the reply stream response by response; each has a length, as the
// server writes them.
void checkReplies(std::string_view replies) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  constexpr std::string_view kLength = "\r\nContent-Length: ";
  while (!replies.empty()) {
    trapUnless(replies.starts_with("HTTP/1.1 ") && replies.size() >= 12);
    const std::size_t end = replies.find(kEnd);
    trapUnless(end != std::string_view::npos);
    const std::string_view head = replies.substr(0, end + 2);
    const int status = std::atoi(std::string(replies.substr(9, 3)).c_str());
    const std::size_t at = head.find(kLength);
    trapUnless(at != std::string_view::npos);
    const std::size_t length = std::strtoul(std::string(head.substr(at + kLength.size(), 20)).c_str(), nullptr, 10);
    trapUnless(replies.size() - end - kEnd.size() >= length);
    const std::string_view body = replies.substr(end + kEnd.size(), length);
    if (status != 400 && status != 431) {
      trapUnless(head.find("\r\nContent-Security-Policy: default-src 'none';") != std::string_view::npos);
      trapUnless(head.find("\r\nX-Content-Type-Options: nosniff\r\n") != std::string_view::npos);
      trapUnless(head.find("\r\nCache-Control: no-store\r\n") != std::string_view::npos);
    }
    if (status == 200 && head.find("\r\nContent-Type: application/json\r\n") != std::string_view::npos) {
      // The quit reply alone has no line feed.
      trapUnless(body.ends_with("\n") || body == R"({"ok":true})");
      auto reply = json::parseGeneric(body);
      trapUnless(reply && reply->is_object() && reply->as_object().contains("ok"));
    }
    replies.remove_prefix(end + kEnd.size() + length);
  }
}

// The threads of this process. The server counts a connection as ended just
// before its thread returns; the leak check after each input must not see a
// thread that is still on its way out. Nor must it trip over a thread that
// starts meanwhile: a connection that the input opened and closed before the
// server took it from the listener's queue is only taken now, gets its
// thread and ends at once.
int threadCount() {
  DIR* tasks = opendir("/proc/self/task");
  trapUnless(tasks != nullptr);
  int count = 0;
  while (const dirent* entry = readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  closedir(tasks);
  return count;
}

void waitForThreads(int count) {
  for (int i = 0; i < 10000; ++i) {
    if (threadCount() <= count) return;
    std::this_thread::sleep_for(1ms);
  }
  trapUnless(false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  startLibgcrypt();
  host = new Host;
  auto listening = net::Listener::listen(*net::Endpoint::parse("127.0.0.1", 0));
  trapUnless(listening.has_value());
  host->listener = std::move(*listening);
  host->endpoint = *host->listener.localEndpoint();
  std::thread([] { host->server.serve(host->listener); }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int threads = threadCount();
  checkReplies(exchange(data, size));
  trapUnless(host->server.waitIdle(net::after(10s)));
  waitForThreads(threads);
  return 0;
}
