// The messenger's entry point: options, start-up in its fixed order, serving
// the page on the loopback address, and the clean-ups on the way out.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_state.hpp"
#include "client/command_line.hpp"
#include "client/device_key.hpp"
#include "client/web_host.hpp"
#include "core/base64.hpp"
#include "core/patterns.hpp"
#include "crypto/gcrypt.hpp"
#include "net/http_server.hpp"
#include "net/socket.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/instance_lock.hpp"
#include "platform/process.hpp"

#ifdef _WIN32
#include "platform/text_windows.hpp"
#endif

namespace quorvel {
namespace {

constexpr const char* kProfileName = "QUORVEL-Messenger";
// Held by the running instance; a second one on the same profile would undo
// the first one's saves.
constexpr const char* kInstanceLockName = "instance.lock";
constexpr std::size_t kTokenBytes = 24;

void printLine(const std::string& line) { platform::writeConsole(platform::ConsoleStream::output, line + "\n"); }

// How long the way out waits for request tasks after every connection and
// exchange was broken; they end within milliseconds then.
constexpr auto kTaskEndWait = std::chrono::seconds(1);

// Ends the process without running destructors that request tasks might
// still be using; every clean-up that matters has run by then.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// The quit action and the interrupt close the server through this switch:
// either may fire at any time, also before serving starts or after the
// server is gone.
class ServerSwitch {
 public:
  void attach(net::HttpServer& server) {
    std::lock_guard lock(mutex_);
    server_ = &server;
    if (closed_) server.close();
  }
  void detach() {
    std::lock_guard lock(mutex_);
    server_ = nullptr;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (server_) server_->close();
  }

 private:
  std::mutex mutex_;
  net::HttpServer* server_ = nullptr;
  bool closed_ = false;
};

int run(const std::string& programName, const std::vector<std::string>& arguments) {
  platform::tuneAllocator();
  platform::noCoreDumps();
  auto parsed = parseCommandLine(arguments);
  if (parsed.outcome == ParsedCommandLine::Outcome::error) {
    platform::writeConsole(platform::ConsoleStream::error, parsed.errorLine + "\n" + usageText(programName));
    return 2;
  }
  if (parsed.outcome == ParsedCommandLine::Outcome::help) {
    platform::writeConsole(platform::ConsoleStream::error, usageText(programName));
    return 0;
  }
  sharedPatterns();

  auto config = platform::configFolder();
  if (!config) {
    printLine("Kein privater Profilordner.");
    return 0;
  }
  std::string profile = platform::joinPath(*config, kProfileName);

  auto signer = localKey(profile);
  if (!signer) {
    printLine("Geräteschlüssel im privaten Profil nicht verfügbar.");
    return 0;
  }
  // From here on every file of the profile is reached from the folder the
  // guard has just checked, never through a link planted while running.
  platform::FolderAnchor anchor(profile);
  if (!anchor.valid()) {
    printLine("Kein privater Profilordner.");
    return 0;
  }

  // Taken once the folder is guarded: an empty folder gets its access rules
  // before anything is stored in it, the lock file included. Up to here a
  // second instance has only read the profile.
  switch (platform::lockInstance(platform::joinPath(profile, kInstanceLockName))) {
    case platform::InstanceLock::taken:
      break;
    case platform::InstanceLock::held:
      printLine("Der Messenger läuft bereits mit diesem Profil.");
      return 0;
    case platform::InstanceLock::failed:
      printLine("Das Profil kann nicht exklusiv geöffnet werden.");
      return 0;
  }

  clientState state;
  state.dir = profile;
  state.key = base64::encodeUrl(signer->publicKey());
  state.signer = &*signer;
  state.peer = directPeer::newDirect(profile, state.signer);

  auto listener = net::Listener::listen(*net::Endpoint::parse("127.0.0.1", 0));
  if (!listener) {
    printLine("Lokaler Start nicht möglich.");
    state.peer->close();
    return 0;
  }

  std::array<std::uint8_t, kTokenBytes> random{};
  if (!crypto::randomBytes(random)) {
    listener->close();
    state.peer->close();
    return 0;
  }
  std::string token = lowerHex(random);
  auto local = listener->localEndpoint();
  if (!local) {
    listener->close();
    state.peer->close();
    return 0;
  }
  std::string localAddress = local->text();

  auto serving = std::make_shared<ServerSwitch>();
  WebHost host(localAddress, token, [serving] { serving->close(); }, state);
  // The browser has read the forwarding file once the page calls in.
  host.whenPageArrives([] { platform::launchDone(); });
  net::HttpServer server(net::HttpSettings{}, [&host](net::HttpExchange& request) { return host.handle(request); });
  serving->attach(server);

  // The watcher starts before the URL is shown: an interrupt right after
  // the URL appears must take the clean way out, not end the process as the
  // default action would.
  platform::watchInterrupt([serving] { serving->close(); });

  std::string url = "http://" + localAddress + "/index.html#" + token;
  if (parsed.options.headless || !platform::launchBrowser(url, [url] { printLine(url); })) printLine(url);

  server.serve(*listener);

  // Nothing may wait for a peer any more: the page connections, the mailbox
  // exchanges and the direct connections are broken, and the request tasks
  // end before the state they use goes away.
  server.close();
  state.exchanges.stop();
  listener->close();
  state.peer->close();
  platform::launchDone();
  bool ended = server.waitIdle(net::after(kTaskEndWait));
  serving->detach();
  // A task that is still running keeps what it uses: the process ends here.
  if (!ended) finish(0);
  return 0;
}

}  // namespace
}  // namespace quorvel

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(quorvel::platform::narrow(argv[i]));
  std::string name = argc > 0 ? quorvel::platform::narrow(argv[0]) : "quorvel-messenger.exe";
  quorvel::finish(quorvel::run(name, arguments));
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string name = argc > 0 ? argv[0] : "quorvel-messenger";
  quorvel::finish(quorvel::run(name, arguments));
}
#endif
