/*
 * Carries one mailbox action over one SSH connection: exchange() checks the address and host key
 * settings, connects, signs in, opens a channel, writes the request and reads one JSON object
 * back. Each fault carries its stage, and the first write to the channel divides the two.
 * MailboxExchanges ties running exchanges to stop(): its mutex guards the set of breakers, and its
 * atomic flag also goes to the connect, which runs before the breaker is handed to SSH.
 */
#include "client/mailbox.hpp"

#include <charconv>

#include "core/base64.hpp"
#include "net/socket.hpp"
#include "ssh/messages.hpp"
#include "ssh/ssh.hpp"

namespace quorvel {
namespace {

const char* const kBadAddress = "Ungültige Serveradresse";
const char* const kNoHostKey = "Serverkennung fehlt";
const char* const kBadHostKey = "Serverkennung ungültig";
const char* const kUnreachable = "Server nicht erreichbar. Deine gespeicherten Kontakte bleiben verfügbar.";
const char* const kWrongHostKey = "Falsche Serverkennung. Verbindung gestoppt.";
const char* const kNotSignedIn = "SSH-Anmeldung nicht bestätigt. Prüfe Kopplung und Erreichbarkeit.";
const char* const kChannelRefused = "Der Messenger ist gerade nicht erreichbar.";
const char* const kNoReply = "Keine Empfangsbestätigung. Bitte erneut prüfen.";
const char* const kSendBroken = "Übertragung der Anfrage abgebrochen.";

std::unexpected<MailboxFault> failBefore(Fault fault) {
  return std::unexpected(MailboxFault{std::move(fault), MailboxStage::beforeRequest});
}
std::unexpected<MailboxFault> failBefore(const char* message) { return failBefore(Fault{message}); }
// Also used when the very first write fails: how much of it left is unknown, so the server may
// have acted.
std::unexpected<MailboxFault> failAfter(const char* message) {
  return std::unexpected(MailboxFault{Fault{message}, MailboxStage::requestWritten});
}

}  // namespace

Result<std::pair<std::string, std::uint16_t>> splitEndpoint(std::string_view endpoint) {
  std::string_view host, port;
  if (endpoint.starts_with('[')) {
    // For "[::1]:2342" close is 4, the host is the three characters from 1 and the port starts at
    // 6. The size is tested before endpoint[close + 1] is read.
    auto close = endpoint.find(']');
    if (close == std::string_view::npos || close + 1 >= endpoint.size() || endpoint[close + 1] != ':')
      return fail(kBadAddress);
    host = endpoint.substr(1, close - 1);
    port = endpoint.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return fail(kBadAddress);
  } else {
    auto colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) return fail(kBadAddress);
    host = endpoint.substr(0, colon);
    port = endpoint.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail(kBadAddress);  // IPv6 needs brackets
  }
  unsigned value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars may stop early, as in "80x", so the end is compared too. The range is tested before
  // the cast, which would turn 65536 into port 0.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535)
    return fail(kBadAddress);
  if (!net::Endpoint::parse(host, static_cast<std::uint16_t>(value))) return fail(kBadAddress);
  return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

Result<crypto::Ed25519Public> mailboxHostKey(std::string_view text) {
  auto decoded = base64::decodeStd(text);
  if (!decoded) return fail(kNoHostKey);
  auto key = ssh::parseEd25519Key(asBytes(*decoded));
  if (!key) return fail(kBadHostKey);
  return *key;
}

void MailboxExchanges::stop() {
  // enter() tests the flag under this same lock, so an exchange is either in open_ and broken here
  // or gets no breaker. breakOff() runs with mutex_ held and must not call back into enter() or
  // leave().
  std::lock_guard lock(mutex_);
  stopped_.store(true);
  for (const auto& breaker : open_) breaker->breakOff();
}

std::shared_ptr<ssh::Breaker> MailboxExchanges::enter() {
  std::lock_guard lock(mutex_);
  if (stopped_.load()) return nullptr;
  auto breaker = std::make_shared<ssh::Breaker>();
  open_.insert(breaker);
  return breaker;
}

void MailboxExchanges::leave(const std::shared_ptr<ssh::Breaker>& breaker) {
  std::lock_guard lock(mutex_);
  open_.erase(breaker);
}

std::expected<json::Object, MailboxFault> exchange(std::string_view endpoint, std::string_view hostKey,
                                                   const crypto::Ed25519Key& signer, std::string_view request,
                                                   const MailboxTimeouts& timeouts, MailboxExchanges* exchanges) {
  auto target = splitEndpoint(endpoint);
  if (!target) return failBefore(target.error());
  auto pinned = mailboxHostKey(hostKey);
  if (!pinned) return failBefore(pinned.error());

  std::shared_ptr<ssh::Breaker> breaker;
  if (exchanges && !(breaker = exchanges->enter())) return failBefore(kUnreachable);
  // Declared before the socket and the connection, so it is destroyed after them: the breaker
  // stays within reach of stop() until both are gone.
  struct Leave {
    MailboxExchanges* exchanges;
    const std::shared_ptr<ssh::Breaker>& breaker;
    ~Leave() {
      if (exchanges) exchanges->leave(breaker);
    }
  } leave{exchanges, breaker};

  // Never empty here, as splitEndpoint() already parsed the same pair.
  auto address = net::Endpoint::parse(target->first, target->second);
  auto socket =
      net::Socket::connect(*address, net::after(timeouts.connect), exchanges ? &exchanges->stopped() : nullptr);
  if (!socket) return failBefore(kUnreachable);
  // One deadline for sign-in and channel opening together; the transfer deadline replaces it once
  // the channel is open.
  socket->setDeadline(net::after(timeouts.handshake));

  ssh::ClientConfig config;
  config.breaker = breaker;
  config.user = kMailboxUser;
  config.key = &signer;
  config.pinnedHostKey = *pinned;
  auto connection = ssh::dial(std::move(*socket), config);
  if (!connection) {
    if (connection.error().kind == ssh::FaultKind::hostKeyMismatch) return failBefore(kWrongHostKey);
    return failBefore(kNotSignedIn);
  }
  // Closing order on every way out: channel, then connection (which closes
  // the TCP connection it owns).
  struct CloseConnection {
    ssh::Connection& connection;
    ~CloseConnection() { connection.close(); }
  } closeConnection{**connection};

  auto channel = (*connection)->openChannel(kMailboxChannel);
  if (!channel) return failBefore(kChannelRefused);
  struct CloseChannel {
    ssh::Channel& channel;
    ~CloseChannel() { channel.close(); }
  } closeChannel{**channel};

  (*connection)->setDeadline(net::after(timeouts.transfer));
  if (!(*channel)->write(asBytes(request))) return failAfter(kSendBroken);
  // Nothing else sent here marks the end of the request. Only the write side closes, so the reply
  // can still come.
  if (!(*channel)->closeWrite()) return failAfter(kSendBroken);
  auto reply = (*channel)->readToEnd(kMailboxReplyLimit);
  if (!reply) return failAfter(kNoReply);
  auto parsed = json::parseGeneric(asText(*reply));
  // The request is out by now, so an unreadable reply counts as requestWritten.
  if (!parsed || !parsed->is_object()) return failAfter(kNoReply);
  return std::move(parsed->as_object());
}

}  // namespace quorvel
