/*
 * Answers the HTTP requests of the local page: handle() checks host and path, then passes a POST
 * to "/rpc" with the right origin, token and content type to action() and the rest to page().
 * action() holds one of a few slots while it reads the body and either schedules the quit or calls
 * rpc(). The response with its security headers is made first and moved along every path, refusals
 * included.
 */
#include "client/web_host.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "client/assets.hpp"
#include "client/dispatcher.hpp"
#include "core/bytes.hpp"
#include "core/json.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuitDelay = 150ms;

struct StaticFile {
  std::string_view name;
  std::string_view contentType;
};

constexpr StaticFile kStaticFiles[] = {
    {"index.html", "text/html; charset=utf-8"},
    {"messenger.js", "text/javascript"},
    {"capture.js", "text/javascript"},
    {"messenger.css", "text/css"},
    {"mark.svg", "image/svg+xml"},
    {"manifest.webmanifest", "application/manifest+json"},
};

constexpr std::string_view kPairMode = R"(data-mode="pair")";
constexpr std::string_view kClientMode = R"(data-mode="client")";

// The policy starts from default-src 'none', so a page that needs a new kind of resource needs a
// new entry here; inline scripts and styles stay blocked.
net::HttpResponse withSecurityHeaders() {
  net::HttpResponse response;
  response.headers = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Permissions-Policy", "microphone=(self), camera=(self), geolocation=()"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src blob:; "
       "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
  };
  return response;
}

net::HttpResponse notFound(net::HttpResponse response) {
  return net::httpError(std::move(response), 404, "404 page not found");
}

// Gives the admission slot back on every way out.
class Slot {
 public:
  // A failed exchange reloads now, and the limit is tested again before the next try. With six
  // slots, a caller that sees 5 stores 6 and keeps now at 5, so it is taken; the next one sees 6
  // and is not.
  explicit Slot(std::atomic<int>& busy) : busy_(busy) {
    int now = busy_.load();
    while (now < kActionSlots && !busy_.compare_exchange_weak(now, now + 1)) {
    }
    taken_ = now < kActionSlots;
  }
  // A refused Slot never counted itself; subtracting for it would let too many in later.
  ~Slot() {
    if (taken_) busy_.fetch_sub(1);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<int>& busy_;
  bool taken_ = false;
};

}  // namespace

std::optional<std::string> decodedPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Two digits must follow: "/a%4" is refused, while "/a%41" gives 4 * 16 + 1 = 65, so "/aA".
    // The result is not decoded again, so "%2541" stays "%41".
    if (i + 2 >= path.size()) return std::nullopt;
    int high = hexDigitValue(path[i + 1]), low = hexDigitValue(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

WebHost::WebHost(std::string localAddress, std::string launchToken, std::function<void()> quit, clientState& state)
    : localAddress_(std::move(localAddress)),
      launchToken_(std::move(launchToken)),
      quit_(std::move(quit)),
      state_(state) {}

net::HttpResponse WebHost::handle(net::HttpExchange& request) {
  net::HttpResponse response = withSecurityHeaders();

  auto host = request.header("Host");
  // A foreign host name that resolves to the loopback address still arrives under its own name and
  // fails here. The count is tested first, so *host is read only when the header is there.
  if (request.headerCount("Host") != 1 || *host != localAddress_) return notFound(std::move(response));

  std::string_view target = request.target();
  std::string_view rawPath = target;
  if (auto question = target.find('?'); question != std::string_view::npos) {
    if (question + 1 < target.size()) return notFound(std::move(response));
    rawPath = target.substr(0, question);
  }
  if (!rawPath.starts_with('/')) return notFound(std::move(response));
  auto path = decodedPath(rawPath);
  if (!path) return notFound(std::move(response));
  std::string_view name = std::string_view(*path).substr(1);

  std::string origin = "http://" + localAddress_;
  // A POST that fails one of these tests falls through to page() and gets the same 404 as an
  // unknown file. The content type must match exactly, without a charset parameter.
  bool isAction = name == "rpc" && request.method() == "POST" && request.header("Origin") == origin &&
                  request.header(kTokenHeader) == launchToken_ &&
                  request.header("Content-Type") == std::string_view("application/json");
  if (isAction) {
    // exchange() returns the old value, so only the first request to get here sees false, even
    // when several arrive together.
    if (arrived_ && !pageArrived_.exchange(true)) arrived_();
    return action(request, std::move(response));
  }
  return page(name, request.method(), std::move(response));
}

net::HttpResponse WebHost::action(net::HttpExchange& request, net::HttpResponse response) {
  // Taken before the body is read, so the slots also bound how many bodies are held at once.
  Slot slot(busy_);
  if (!slot.taken()) return net::httpError(std::move(response), 429, "Ausgelastet");
  response.headers.emplace_back("Content-Type", "application/json");

  auto body = request.readBody(kActionBodyLimit);
  if (!body) return net::httpError(std::move(response), 413, "Nachricht zu groß");

  if (*body == kQuitBody) {
    response.body = R"({"ok":true})";
    // quit_ is copied, so the detached thread does not touch this object. The delay gives the
    // reply time to leave first.
    auto delayedQuit = [quit = quit_] {
      std::this_thread::sleep_for(kQuitDelay);
      quit();
    };
    try {
      std::thread(delayedQuit).detach();
    } catch (const std::system_error&) {
      // No thread to be had (a process limit): the request's own task
      // quits once the reply is out.
      response.afterReply = delayedQuit;
    }
    return response;
  }

  auto reply = rpc(state_, std::move(*body));
  json::Object object;
  if (reply) {
    object = std::move(*reply);
  } else {
    // A failed action is told in the JSON body, not by an HTTP error.
    object["ok"] = false;
    object["error"] = reply.error().message;
  }
  response.body = json::write(json::Value(std::move(object))) + "\n";
  return response;
}

net::HttpResponse WebHost::page(std::string_view name, std::string_view method, net::HttpResponse response) {
  const StaticFile* file = nullptr;
  for (const auto& entry : kStaticFiles)
    if (entry.name == name) file = &entry;
  // "/" leaves an empty name, which is not in the table, so the page has to be opened as
  // "/index.html".
  if (method != "GET" || !file) return notFound(std::move(response));
  auto bytes = embeddedFile(name);
  if (!bytes) return notFound(std::move(response));
  std::string body(*bytes);
  if (name == "index.html")
    if (auto at = body.find(kPairMode); at != std::string::npos) body.replace(at, kPairMode.size(), kClientMode);
  response.headers.emplace_back("Content-Type", std::string(file->contentType));
  response.body = std::move(body);
  return response;
}

}  // namespace quorvel
