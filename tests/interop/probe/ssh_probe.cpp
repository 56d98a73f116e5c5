// quorvel-ssh-probe: a small command-line peer over our SSH engine, so that
// interop tests and the throughput benchmark can put the engine in front of
// OpenSSH, paramiko and Go's x/crypto/ssh as a separate process.
//
//   quorvel-ssh-probe pubkey SEED_FILE
//   quorvel-ssh-probe client --connect IP:PORT --key SEED_FILE --user NAME
//       --host-key PUB_FILE --type TYPE [--extra-hex HEX | --direct-tcpip HOST:PORT]
//       [--input FILE|-] [--output FILE|-] [--open-only] [--max-reply BYTES]
//       [--rekey-every BYTES] [--kex LIST] [--ciphers LIST] [--macs LIST]
//       [--timeout SECONDS]
//   quorvel-ssh-probe server --listen IP:PORT --host-key SEED_FILE
//       --authorized FILE --accept TYPE[,TYPE] [--reply sha256|echo|count]
//       [--connections N] [--kex LIST] [--ciphers LIST] [--macs LIST]
//       [--timeout SECONDS]
//
// Both roles print the negotiated algorithms ("negotiated ...") once the
// connection stands and the number of key exchanges ("exchanges=N") at the
// end; the client on stderr, the server on stdout. Seed files hold the 32 raw bytes of an Ed25519 seed; public keys are read
// and printed in the OpenSSH one-line form. Exit status: 0 done, 1 an SSH
// fault (printed as one "fault ..." line on stderr), 2 bad use or local I/O.
#include <gcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.hpp"
#include "core/bytes.hpp"
#include "crypto/gcrypt.hpp"
#include "net/socket.hpp"
#include "ssh/ssh.hpp"

namespace {

using namespace quorvel;

// Serves twice: as the first word of a key line and as the string at the head of the binary key
// blob. With its 11 characters a blob is 4 + 11 + 4 + 32 = 51 bytes, the size that parseKeyLine
// demands.
constexpr std::string_view kKeyType = "ssh-ed25519";
// The size of one read from the input file or a channel. It also sets how finely --rekey-every
// works, as the client compares its byte count once per chunk.
constexpr std::size_t kChunkSize = 256 * 1024;
constexpr std::size_t kDefaultMaxReply = 64u * 1024 * 1024;
// echo keeps the whole document in memory before it answers.
constexpr std::size_t kMaxEchoBytes = 256u * 1024 * 1024;
// A bound on channel opens per connection, so a looping peer cannot keep the
// probe busy for ever.
constexpr int kMaxChannelsPerConnection = 32;
constexpr int kDefaultTimeoutSeconds = 60;
constexpr std::string_view kRejectText = "Nicht erlaubt";

// Parsed arguments after the mode word. A switch is stored with the value "1", and an option given
// twice keeps its last value.
struct Options {
  std::map<std::string, std::string> values;
  std::vector<std::string> positional;

  bool has(const std::string& name) const { return values.count(name) != 0; }
  // The fallback stands in for an absent name alone; an option given with an empty value yields
  // the empty string.
  std::string get(const std::string& name, std::string fallback = {}) const {
    auto found = values.find(name);
    return found == values.end() ? fallback : found->second;
  }
};

// Returns the exit status, so that a caller can report and leave in one return statement;
// localFailure and reportFault work the same way.
int usage(const char* why) {
  std::fprintf(stderr, "usage error: %s\n(see the head of ssh_probe.cpp for the modes)\n", why);
  return 2;
}

int localFailure(const std::string& why) {
  std::fprintf(stderr, "probe: %s\n", why.c_str());
  return 2;
}

// Flags that take no value; every other "--name" takes the next argument.
bool isSwitch(std::string_view name) { return name == "open-only"; }

// Fails in one case: an option that wants a value is the last argument. Names are stored without
// the leading dashes, which is how has() and get() look them up.
std::optional<Options> parseOptions(int argc, char** argv, int from) {
  Options options;
  for (int i = from; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      options.positional.emplace_back(arg);
      continue;
    }
    std::string name(arg.substr(2));
    if (isSwitch(name)) {
      options.values[name] = "1";
    } else {
      if (i + 1 >= argc) return std::nullopt;
      // Moves the index past the value, so the loop does not take it for a positional argument.
      // The value is taken as it stands, even when it begins with dashes.
      options.values[name] = argv[++i];
    }
  }
  return options;
}

// Empty items are dropped: "a,,b," gives "a" and "b", and an empty text gives an empty list. The
// order is kept.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) items.push_back(text.substr(start, end - start));
    // Without a further comma, end is the text size, so start becomes size + 1 and the loop stops.
    start = end + 1;
  }
  return items;
}

// Gives nothing on an odd number of digits or a character that is no hex digit; an empty text
// gives empty bytes.
std::optional<Bytes> unhex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexDigitValue(text[i]), lo = hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The shift binds tighter than the OR: "2f" gives 2 << 4 | 15 = 47.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// ---- SSH wire pieces the probe builds itself ----

void putUint32(Bytes& out, std::uint32_t v) {
  // High byte first, as SSH wants it: 32 goes out as 00 00 00 20. The shift must stay signed,
  // because the loop ends when it falls to -8.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// An SSH string: a 32-bit length and then the raw bytes with no terminator, so binary key material
// can go through it as well as text.
void putString(Bytes& out, std::string_view s) {
  putUint32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Builds the 51-byte blob (type string, then key string) and encodes it to 68 base64 characters.
// The result has neither a comment nor a line end.
std::string authorizedKeyLine(const crypto::Ed25519Public& key) {
  Bytes blob;
  putString(blob, kKeyType);
  putString(blob, asText(ByteView(key.data(), key.size())));
  return std::string(kKeyType) + " " + base64::encodeStd(ByteView(blob));
}

// "ssh-ed25519 BASE64 [comment]" to the 32 key bytes.
std::optional<crypto::Ed25519Public> parseKeyLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::size_t space = line.find(' ');
  // The type must be the very first word, so an authorized-keys line that starts with options is
  // refused.
  if (space == std::string_view::npos || line.substr(0, space) != kKeyType) return std::nullopt;
  std::string_view rest = line.substr(space + 1);
  std::size_t end = rest.find(' ');
  // Without a comment after the key, end is npos and substr takes all the rest.
  auto blob = base64::decodeStd(rest.substr(0, end));
  if (!blob) return std::nullopt;
  // Rather than walk through the blob, this builds the 19 bytes that must come before the key
  // (type string and the length 32) and compares them in one go.
  Bytes prefix;
  putString(prefix, kKeyType);
  putUint32(prefix, 32);
  // The size is compared first, so memcmp does not run on a blob shorter than the prefix.
  if (blob->size() != prefix.size() + 32 || std::memcmp(blob->data(), prefix.data(), prefix.size()) != 0) {
    return std::nullopt;
  }
  crypto::Ed25519Public key{};
  std::memcpy(key.data(), blob->data() + prefix.size(), 32);
  return key;
}

// "host:port" to the direct-tcpip extra data: host, port, originator, port.
std::optional<Bytes> directTcpipExtra(const std::string& target) {
  // The last colon splits host from port, so a host that contains colons itself stays whole.
  std::size_t colon = target.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  char* end = nullptr;
  unsigned long port = std::strtoul(target.c_str() + colon + 1, &end, 10);
  // The whole rest must be digits that strtoul took. An empty port parses as 0 and is refused here
  // with a written 0; parseEndpoint lets 0 through.
  if (*end != '\0' || port == 0 || port > 65535) return std::nullopt;
  Bytes extra;
  // The order is fixed by the direct-tcpip channel type: target host and port, then originator
  // address and port. The probe forwards for nobody, so the originator is a constant with port 0.
  putString(extra, target.substr(0, colon));
  putUint32(extra, static_cast<std::uint32_t>(port));
  putString(extra, "127.0.0.1");
  putUint32(extra, 0);
  return extra;
}

// ---- local files ----

std::optional<std::string> readWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string data;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
  // fread returns 0 at the end and on an error alike. The flag tells them apart and has to be read
  // before the file is closed.
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) return std::nullopt;
  return data;
}

// The file must hold exactly 32 raw bytes; a trailing line feed makes it 33 and it is refused.
std::optional<crypto::Ed25519Key> loadSeed(const std::string& path) {
  auto data = readWholeFile(path);
  if (!data || data->size() != 32) return std::nullopt;
  crypto::Ed25519Seed seed{};
  std::memcpy(seed.data(), data->data(), 32);
  wipe(data->data(), data->size());
  auto key = crypto::Ed25519Key::fromSeed(seed);
  // Comes before the check of the key, so the seed copy is wiped when fromSeed fails too.
  wipe(seed.data(), seed.size());
  if (!key) return std::nullopt;
  return *key;
}

// One line that does not parse fails the whole file instead of being skipped. Empty lines and
// those starting with '#' are passed over; a file with nothing else gives an empty list, with
// which no client key is known.
std::optional<std::vector<crypto::Ed25519Public>> loadAuthorized(const std::string& path) {
  auto data = readWholeFile(path);
  if (!data) return std::nullopt;
  std::vector<crypto::Ed25519Public> keys;
  std::size_t start = 0;
  while (start < data->size()) {
    std::size_t end = data->find('\n', start);
    if (end == std::string::npos) end = data->size();
    // A view into data, not a copy. That holds because parseKeyLine returns the key bytes by
    // value, so nothing in keys points back into the file text.
    std::string_view line(data->data() + start, end - start);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    auto key = parseKeyLine(line);
    if (!key) return std::nullopt;
    keys.push_back(*key);
  }
  return keys;
}

// Output to a file or, for "-", to stdout. Check valid() before the first write, and call finish()
// after the last one: a write may only reach the stdio buffer, so a full disk can show up as late
// as the flush. Not copyable, as two owners would close the file twice.
class OutFile {
 public:
  explicit OutFile(const std::string& path) {
    file_ = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    // False for stdout and for a failed open, so the destructor closes just what this object
    // opened.
    owned_ = file_ && file_ != stdout;
  }
  ~OutFile() {
    if (owned_) std::fclose(file_);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  bool valid() const { return file_ != nullptr; }
  bool write(ByteView data) { return std::fwrite(data.data(), 1, data.size(), file_) == data.size(); }
  bool finish() { return std::fflush(file_) == 0; }

 private:
  std::FILE* file_ = nullptr;
  bool owned_ = false;
};

// ---- fault report ----

const char* kindName(ssh::FaultKind kind) {
  // No default label, so that a compiler can warn when the enumeration gains a value; the return
  // below catches anything else.
  switch (kind) {
    case ssh::FaultKind::deadline: return "deadline";
    case ssh::FaultKind::broken: return "broken";
    case ssh::FaultKind::protocol: return "protocol";
    case ssh::FaultKind::hostKeyMismatch: return "hostKeyMismatch";
    case ssh::FaultKind::authentication: return "authentication";
    case ssh::FaultKind::channelRejected: return "channelRejected";
    case ssh::FaultKind::limit: return "limit";
  }
  return "unknown";
}

// The step names the call that failed, such as "dial" or "write". It is printed with an explicit
// length because a string_view need not end in a zero byte.
int reportFault(std::string_view step, const ssh::SshFault& fault) {
  std::fprintf(stderr, "fault step=%.*s kind=%s reason=%u text=\"%s\" message=\"%s\"\n",
               static_cast<int>(step.size()), step.data(), kindName(fault.kind), fault.reasonCode,
               fault.reasonText.c_str(), fault.message.c_str());
  return 1;
}

// The same report for functions that return bool, so answerChannel can print a fault and give up
// in one statement.
bool reportedFalse(std::string_view step, const ssh::SshFault& fault) {
  reportFault(step, fault);
  return false;
}

const char* ioName(net::IoError kind) {
  switch (kind) {
    case net::IoError::deadline: return "deadline";
    case net::IoError::closed: return "closed";
    case net::IoError::broken: return "broken";
    case net::IoError::failed: return "failed";
  }
  return "unknown";
}

std::optional<net::Endpoint> parseEndpoint(const std::string& text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string ip = text.substr(0, colon);
  // Strips the brackets of an IPv6 address, which the endpoint parser gets without them. The size
  // test leaves a bare "[]" as it is.
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  char* end = nullptr;
  unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
  // Port 0 is accepted: with --listen the system then picks a free port, which runServer prints.
  if (*end != '\0' || port > 65535) return std::nullopt;
  return net::Endpoint::parse(ip, static_cast<std::uint16_t>(port));
}

// Restricts the offered lists; lists not given keep the defaults.
template <class Config>
void restrictAlgorithms(Config& config, const Options& options) {
  // Must run before dial() or serve() gets the config. The names are handed on in the given order
  // and not checked here.
  if (options.has("kex")) config.algorithms.kex = splitList(options.get("kex"));
  if (options.has("ciphers")) config.algorithms.ciphers = splitList(options.get("ciphers"));
  if (options.has("macs")) config.algorithms.macs = splitList(options.get("macs"));
}

void printNegotiated(std::FILE* to, const ssh::Connection& conn) {
  auto chosen = conn.algorithms();
  // An AEAD cipher authenticates its packets itself and has no separate MAC; the empty name is
  // printed as "aead" so that the line keeps its fields.
  auto orNone = [](const std::string& mac) { return mac.empty() ? std::string("aead") : mac; };
  std::fprintf(to, "negotiated kex=%s cipher-out=%s cipher-in=%s mac-out=%s mac-in=%s strict=%d\n",
               chosen.kex.c_str(), chosen.cipherOut.c_str(), chosen.cipherIn.c_str(), orNone(chosen.macOut).c_str(),
               orNone(chosen.macIn).c_str(), chosen.strictKex ? 1 : 0);
  // Into a pipe, stdout is buffered in blocks; without the flush a waiting test would not see the
  // line until much later.
  std::fflush(to);
}

// A point in time, not a span per step: computed once, it bounds the whole run. A timeout of 0, a
// negative one or a word falls back to the default.
net::Deadline deadlineFrom(const Options& options) {
  int seconds = std::atoi(options.get("timeout", std::to_string(kDefaultTimeoutSeconds)).c_str());
  if (seconds <= 0) seconds = kDefaultTimeoutSeconds;
  return net::after(std::chrono::seconds(seconds));
}

// ---- pubkey ----

int runPubkey(const Options& options) {
  if (options.positional.size() != 1) return usage("pubkey needs one seed file");
  auto key = loadSeed(options.positional[0]);
  if (!key) return localFailure("seed file unreadable or not 32 bytes");
  // The printed line is in the form that parseKeyLine reads, so it can be stored as a --host-key
  // file or as a line of the --authorized file.
  std::printf("%s\n", authorizedKeyLine(key->publicKey()).c_str());
  return 0;
}

// ---- client ----

int runClient(const Options& options) {
  // Arguments, keys and local files are all checked before the connect, so bad use does not cost
  // the peer a connection.
  for (const char* required : {"connect", "key", "user", "host-key", "type"}) {
    if (!options.has(required)) return usage((std::string("client needs --") + required).c_str());
  }
  auto endpoint = parseEndpoint(options.get("connect"));
  if (!endpoint) return usage("--connect wants IP:PORT");
  auto key = loadSeed(options.get("key"));
  if (!key) return localFailure("seed file unreadable or not 32 bytes");
  auto hostLine = readWholeFile(options.get("host-key"));
  auto hostKey = hostLine ? parseKeyLine(*hostLine) : std::nullopt;
  if (!hostKey) return localFailure("host key file holds no ssh-ed25519 key line");

  Bytes extra;
  // When both are given, --direct-tcpip wins and --extra-hex is not even decoded.
  if (options.has("direct-tcpip")) {
    auto built = directTcpipExtra(options.get("direct-tcpip"));
    if (!built) return usage("--direct-tcpip wants HOST:PORT");
    extra = *built;
  } else if (options.has("extra-hex")) {
    auto decoded = unhex(options.get("extra-hex"));
    if (!decoded) return usage("--extra-hex wants hex digits");
    extra = *decoded;
  }
  std::size_t maxReply = kDefaultMaxReply;
  if (options.has("max-reply")) maxReply = std::strtoull(options.get("max-reply").c_str(), nullptr, 10);
  // Our own re-exchanges in the middle of the data, started between writes.
  std::size_t rekeyEvery = 0;
  if (options.has("rekey-every")) rekeyEvery = std::strtoull(options.get("rekey-every").c_str(), nullptr, 10);

  std::FILE* input = nullptr;
  bool ownInput = false;
  // With --open-only no input is opened and the pointer stays null; the function returns before
  // the loop that would read from it.
  if (!options.has("open-only")) {
    std::string path = options.get("input", "-");
    input = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    ownInput = input && input != stdin;
    if (!input) return localFailure("input file unreadable");
  }
  // Closes the input on each of the many returns below. It must come after the file is opened,
  // since it holds a copy of the pointer.
  struct InputCloser {
    std::FILE* file;
    bool own;
    ~InputCloser() {
      if (own) std::fclose(file);
    }
  } inputCloser{input, ownInput};

  // Opening truncates the file, so a run that then fails to connect leaves an empty output file
  // behind.
  OutFile output(options.get("output", "-"));
  if (!output.valid()) return localFailure("output file cannot be written");

  auto deadline = deadlineFrom(options);
  auto socket = net::Socket::connect(*endpoint, deadline);
  if (!socket) {
    std::fprintf(stderr, "probe: connect failed (%s)\n", ioName(socket.error().kind));
    return 2;
  }
  socket->setDeadline(deadline);

  ssh::ClientConfig config{};
  config.user = options.get("user");
  // The config holds a pointer, not a key. The key is a local of this function declared before the
  // connection, so it outlives it.
  config.key = &*key;
  config.pinnedHostKey = *hostKey;
  restrictAlgorithms(config, options);

  auto connection = ssh::dial(std::move(*socket), config);
  if (!connection) return reportFault("dial", connection.error());
  auto& conn = **connection;
  // The socket has been moved into dial(), so from here on the deadline is set through the
  // connection.
  conn.setDeadline(deadline);
  printNegotiated(stderr, conn);

  auto channel = conn.openChannel(options.get("type"), ByteView(extra));
  if (!channel) return reportFault("open", channel.error());
  std::fprintf(stderr, "opened %s\n", options.get("type").c_str());

  if (options.has("open-only")) {
    (*channel)->close();
    conn.close();
    return 0;
  }

  // One buffer serves both directions, because the first read of the reply comes after the last
  // write.
  std::vector<std::uint8_t> buffer(kChunkSize);
  std::size_t sent = 0, nextRekey = rekeyEvery;
  int rekeysStarted = 0;
  for (;;) {
    // fread fills the buffer as far as it can, so a short count comes at the end of the input or
    // on an error, and 0 ends the loop in both cases.
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), input);
    if (n == 0) break;
    if (auto written = (*channel)->write(ByteView(buffer.data(), n)); !written) {
      return reportFault("write", written.error());
    }
    sent += n;
    // Checked after each chunk, with at most one re-exchange per chunk. With --rekey-every
    // 1000000, the fourth full chunk brings sent to 1048576 and starts the first; the next mark is
    // 2000000, passed by the eighth chunk at 2097152. An interval of 0 turns this off.
    if (rekeyEvery && sent >= nextRekey) {
      if (auto started = conn.rekey(); !started) return reportFault("rekey", started.error());
      ++rekeysStarted;
      nextRekey += rekeyEvery;
    }
  }
  // Must come before closeWrite(): an EOF sent after a read error would make the peer take a
  // cut-off document for a whole one.
  if (std::ferror(input)) return localFailure("input read failed");
  // Ends our direction alone. A peer like answerChannel replies only after this EOF, so the read
  // loop below would otherwise wait until the deadline.
  if (auto eof = (*channel)->closeWrite(); !eof) return reportFault("eof", eof.error());

  std::size_t received = 0;
  for (;;) {
    auto n = (*channel)->read(std::span<std::uint8_t>(buffer));
    if (!n) return reportFault("read", n.error());
    if (*n == 0) break;
    received += *n;
    // Tested before the write, so the piece that crosses the limit is not written, though earlier
    // pieces already are. A reply of exactly maxReply bytes passes.
    if (received > maxReply) return localFailure("reply larger than --max-reply");
    if (!output.write(ByteView(buffer.data(), *n))) return localFailure("output write failed");
  }
  if (!output.finish()) return localFailure("output write failed");
  (*channel)->close();
  std::fprintf(stderr, "done sent=%zu received=%zu rekeys-started=%d exchanges=%u\n", sent, received, rekeysStarted,
               conn.keyExchanges());
  conn.close();
  return 0;
}

// ---- server ----

enum class ReplyMode { sha256, echo, count };

// A running SHA-256, so that a document of any length is hashed without being held in memory.
// libgcrypt must have been started, which main does first. Not copyable, as both copies would
// close the same handle.
class Sha256Stream {
 public:
  Sha256Stream() { gcry_md_open(&handle_, GCRY_MD_SHA256, 0); }
  ~Sha256Stream() { gcry_md_close(handle_); }
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void add(ByteView data) { gcry_md_write(handle_, data.data(), data.size()); }
  // Reading finalises the hash, so no add() may follow. The returned pointer belongs to the
  // handle, and the hex text is made while that is still open.
  std::string hexDigest() { return lowerHex(ByteView(gcry_md_read(handle_, GCRY_MD_SHA256), 32)); }

 private:
  gcry_md_hd_t handle_ = nullptr;
};

// One accepted channel: read to EOF, answer according to the mode, EOF, close.
// Returns false when the channel broke; the connection may still go on.
bool answerChannel(ssh::Channel& channel, ReplyMode mode) {
  std::string reply;
  std::size_t received = 0;
  // Echo needs the whole document, as it answers after the end; the other two modes get by with
  // one chunk of memory.
  if (mode == ReplyMode::echo) {
    auto all = channel.readToEnd(kMaxEchoBytes);
    if (!all) return reportedFalse("read", all.error());
    received = all->size();
    if (auto written = channel.write(ByteView(*all)); !written) return reportedFalse("write", written.error());
  } else {
    Sha256Stream digest;
    std::vector<std::uint8_t> buffer(kChunkSize);
    for (;;) {
      auto n = channel.read(std::span<std::uint8_t>(buffer));
      if (!n) return reportedFalse("read", n.error());
      if (*n == 0) break;
      received += *n;
      if (mode == ReplyMode::sha256) digest.add(ByteView(buffer.data(), *n));
    }
    // The reply is a line of text. After an empty document, count answers "0" and a line feed,
    // while sha256 sends 64 hex digits and a line feed.
    reply = (mode == ReplyMode::sha256 ? digest.hexDigest() : std::to_string(received)) + "\n";
    if (auto written = channel.write(asBytes(reply)); !written) return reportedFalse("write", written.error());
  }
  // The EOF goes out after the reply and before the close, so the client's read loop ends on a
  // proper end of data.
  if (auto eof = channel.closeWrite(); !eof) return reportedFalse("eof", eof.error());
  channel.close();
  std::printf("channel done received=%zu\n", received);
  std::fflush(stdout);
  return true;
}

// Serves one connection to its end; runServer accepts the next one after it returns. Faults are
// printed and end this connection, but are not passed back to the caller.
void serveConnection(net::Socket socket, const ssh::ServerConfig& config, const std::vector<std::string>& accepted,
                     ReplyMode mode, net::Deadline deadline) {
  socket.setDeadline(deadline);
  auto connection = ssh::serve(std::move(socket), config);
  if (!connection) {
    reportFault("serve", connection.error());
    return;
  }
  auto& conn = **connection;
  conn.setDeadline(deadline);
  std::printf("authenticated user=%.*s key=%s\n", static_cast<int>(conn.user().size()), conn.user().data(),
              authorizedKeyLine(conn.clientKey()).c_str());
  printNegotiated(stdout, conn);
  // Rejected opens count towards the bound as well, since the loop variable rises on continue too.
  for (int count = 0; count < kMaxChannelsPerConnection; ++count) {
    auto incoming = conn.nextChannelOpen();
    if (!incoming) {
      // A broken connection while waiting for the next channel is taken as its ordinary end and
      // not reported; other faults, such as a passed deadline, are.
      if (incoming.error().kind != ssh::FaultKind::broken) reportFault("next", incoming.error());
      break;
    }
    std::string type((*incoming)->type());
    bool wanted = false;
    for (const auto& name : accepted) wanted = wanted || name == type;
    if (!wanted) {
      std::printf("channel %s rejected\n", type.c_str());
      std::fflush(stdout);
      // A refusal that went out leaves the connection usable, so the loop goes on to the next
      // open; one that could not be sent ends it.
      if (auto rejected = (*incoming)->reject(ssh::kAdministrativelyProhibited, kRejectText); !rejected) {
        reportFault("reject", rejected.error());
        break;
      }
      continue;
    }
    std::printf("channel %s accepted extra=%s\n", type.c_str(), lowerHex((*incoming)->extraData()).c_str());
    std::fflush(stdout);
    auto channel = (*incoming)->accept();
    if (!channel) {
      reportFault("accept", channel.error());
      break;
    }
    // The result is dropped on purpose of the loop: after a failed channel, the next
    // nextChannelOpen() shows whether the connection itself still works.
    answerChannel(**channel, mode);
  }
  std::printf("connection done exchanges=%u\n", conn.keyExchanges());
  std::fflush(stdout);
  conn.close();
}

int runServer(const Options& options) {
  for (const char* required : {"listen", "host-key", "authorized", "accept"}) {
    if (!options.has(required)) return usage((std::string("server needs --") + required).c_str());
  }
  auto endpoint = parseEndpoint(options.get("listen"));
  if (!endpoint) return usage("--listen wants IP:PORT");
  auto hostKey = loadSeed(options.get("host-key"));
  if (!hostKey) return localFailure("seed file unreadable or not 32 bytes");
  auto authorized = loadAuthorized(options.get("authorized"));
  if (!authorized) return localFailure("authorized keys file unreadable or holds a line that is no ssh-ed25519 key");
  auto accepted = splitList(options.get("accept"));
  std::string modeName = options.get("reply", "sha256");
  ReplyMode mode = ReplyMode::sha256;
  if (modeName == "echo") mode = ReplyMode::echo;
  else if (modeName == "count") mode = ReplyMode::count;
  else if (modeName != "sha256") return usage("--reply wants sha256, echo or count");
  int connections = std::atoi(options.get("connections", "1").c_str());
  // Each accepted socket uses up one of these, including one whose key exchange or authentication
  // fails.
  if (connections <= 0) return usage("--connections wants a positive number");

  ssh::ServerConfig config{};
  config.hostKey = &*hostKey;
  // The key alone decides; the user name is printed for the test to see but not compared. The list
  // is captured by reference, so it must live as long as the config, which one scope here ensures.
  config.authCheck = [&authorized](std::string_view user, const crypto::Ed25519Public& key) {
    bool known = false;
    for (const auto& candidate : *authorized) known = known || candidate == key;
    std::printf("auth-check user=%.*s known=%d\n", static_cast<int>(user.size()), user.data(), known ? 1 : 0);
    std::fflush(stdout);
    return known;
  };
  restrictAlgorithms(config, options);

  auto listener = net::Listener::listen(*endpoint);
  if (!listener) return localFailure(std::string("listen failed (") + ioName(listener.error().kind) + ")");
  auto local = listener->localEndpoint();
  // Tells the parent process that it may connect now, and to which port when 0 was asked for. The
  // flush is what makes it arrive in time.
  std::printf("listening %u\n", local ? local->port() : 0u);
  std::fflush(stdout);

  // Starts once the listener stands and is shared by all connections: with --connections 3 and
  // --timeout 60, the three have 60 seconds together, waiting included.
  auto deadline = deadlineFrom(options);
  for (int i = 0; i < connections; ++i) {
    auto socket = listener->accept(deadline);
    if (!socket) return localFailure(std::string("accept ended (") + ioName(socket.error().kind) + ")");
    serveConnection(std::move(*socket), config, accepted, mode, deadline);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("mode missing: pubkey, client or server");
  // Has to precede the modes, as each of them loads or uses keys through libgcrypt.
  if (!crypto::init()) return localFailure("libgcrypt did not start");
  // Starts at 2 to skip the program name and the mode word. Options are parsed before the mode is
  // looked at, so a lacking value is reported first even when the mode is unknown.
  auto options = parseOptions(argc, argv, 2);
  if (!options) return usage("an option lacks its value");
  std::string_view mode = argv[1];
  if (mode == "pubkey") return runPubkey(*options);
  if (mode == "client") return runClient(*options);
  if (mode == "server") return runServer(*options);
  return usage("mode must be pubkey, client or server");
}
