// Floors and in-process figures for bench/run, each next to its reference:
//
//   quorvel-bench-floors message REPEAT
//     directValidate + directHash of the largest valid clip document, next
//     to the floor: SHA-256 (libgcrypt) of the same encoded bytes and a plain
//     table base64 decode of the same "data", nothing else.
//   quorvel-bench-floors clip-floor DIR REPEAT
//     the floor of one 5.2 MB clip send in one process: the clip base64-
//     decoded and its document hashed once on each side, encrypted and
//     decrypted with AES-128-GCM in 32 KiB packets as the SSH channel carries
//     it, and written with the flushes of the store on both sides (sender:
//     record and clip under construction, then the delivered record;
//     receiver: record and clip), without HTTP, SSH or a second process.
//   quorvel-bench-floors thread-floor FOLDER REPEAT
//     a plain loop that lists a thread folder and reads each record's
//     "message.json", nothing else: the reference for direct_thread.
//   quorvel-bench-floors thread PROFILE CONTACT REPEAT
//     the action "direct_thread" of CONTACT, called in this process on the
//     direct peer of PROFILE, next to the plain loop over the same folder.
//
// Each prints one line "NAME median_ms [reference_ms]"; the runs of the
// measured work and its reference alternate.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "crypto/cipher.hpp"
#include "crypto/gcrypt.hpp"
#include "direct/peer.hpp"
#include "direct/wire.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double timeMs(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "quorvel-bench-floors: %s\n", what);
  std::exit(1);
}

std::string randomBytes(std::size_t size) {
  std::string out(size, '\0');
  if (!quorvel::crypto::randomBytes(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size())))
    die("no random bytes");
  return out;
}

// A WebM file: the EBML header with DocType "webm", then random bytes.
std::string webmClip(std::size_t size) {
  static const char header[] = "\x1a\x45\xdf\xa3\x8f\x42\x86\x81\x01\x42\xf7\x81\x01\x42\x82\x84webm"
                               "\x18\x53\x80\x67\x01\xff\xff\xff\xff\xff\xff\xff";
  std::string clip(header, sizeof header - 1);
  clip += randomBytes(size - clip.size());
  return clip;
}

quorvel::directWire largestClipMessage() {
  quorvel::directWire m;
  m.ID = "0123456789abcdef0123456789abcdef";
  m.Kind = "video";
  m.MIME = "video/webm";
  m.Created = 1'780'000'000;
  m.Duration = quorvel::kDirectMaxDurationMs;
  for (std::size_t i = 0; i < quorvel::kDirectTextLimit; ++i) m.Text += "\xc3\xa4";  // "ä"
  std::string clip = webmClip(quorvel::kDirectMaxClipBytes);
  m.Data = quorvel::base64::encodeStd(clip);
  return m;
}

// The plainest fast base64 decoder: a 256-entry table, four characters at a
// time, padding at the end only.
struct Base64Table {
  std::uint8_t value[256];
  Base64Table() {
    std::memset(value, 0xff, sizeof value);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
};

bool plainBase64(std::string_view in, std::string& out) {
  static const Base64Table table;
  if (in.size() % 4 != 0) return false;
  out.resize(in.size() / 4 * 3);
  std::size_t o = 0;
  std::uint32_t bad = 0;
  std::size_t full = in.empty() ? 0 : in.size() - 4;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  for (std::size_t i = 0; i < full; i += 4) {
    std::uint32_t a = table.value[p[i]], b = table.value[p[i + 1]], c = table.value[p[i + 2]], d = table.value[p[i + 3]];
    bad |= a | b | c | d;
    std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    out[o++] = static_cast<char>(v >> 16);
    out[o++] = static_cast<char>(v >> 8);
    out[o++] = static_cast<char>(v);
  }
  if (bad & 0x80) return false;
  std::string_view tail = in.substr(full);
  std::size_t pad = tail.ends_with("==") ? 2 : tail.ends_with("=") ? 1 : 0;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    std::uint32_t x = k < 4 - pad ? table.value[static_cast<unsigned char>(tail[k])] : 0;
    if (x & 0x80) return false;
    v = v << 6 | x;
  }
  out[o++] = static_cast<char>(v >> 16);
  if (pad < 2) out[o++] = static_cast<char>(v >> 8);
  if (pad < 1) out[o++] = static_cast<char>(v);
  out.resize(o);
  return true;
}

int message(int repeat) {
  quorvel::directWire m = largestClipMessage();
  std::string encoded = quorvel::directEncode(m);
  if (!quorvel::directValidate(m)) die("the largest clip message does not validate");
  std::vector<double> ours, floor;
  for (int i = 0; i < repeat; ++i) {
    ours.push_back(timeMs([&] {
      auto clip = quorvel::directValidate(m);
      auto hash = quorvel::directHash(m);
      if (!clip || hash.size() != 64) die("validate");
    }));
    floor.push_back(timeMs([&] {
      std::string clip;
      if (!plainBase64(m.Data, clip)) die("base64");
      auto digest = quorvel::crypto::sha256(quorvel::asBytes(encoded));
      if (digest[0] == 0 && clip.empty()) die("unreachable");
    }));
  }
  std::printf("message %.3f %.3f %zu\n", median(ours), median(floor), encoded.size());
  return 0;
}

// --- the clip send's floor ----------------------------------------------------

void syncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open for flush");
  if (::fsync(fd) != 0) die("fsync");
  ::close(fd);
}

// One file written as the store writes it: a temporary name, flushed,
// renamed, and its folder flushed.
void atomicWrite(const std::string& folder, const std::string& name, std::string_view bytes) {
  std::string temporary = folder + "/.direct-floor";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("create");
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t wrote = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (wrote <= 0) die("write");
    at += static_cast<std::size_t>(wrote);
  }
  if (::fsync(fd) != 0) die("fsync");
  ::close(fd);
  if (::rename(temporary.c_str(), (folder + "/" + name).c_str()) != 0) die("rename");
  syncPath(folder);
}

// A record appears as the store makes it appear: built under a pending
// name, flushed, renamed into the thread folder, which is flushed.
void saveRecord(const std::string& thread, const std::string& name, std::string_view record, std::string_view clip) {
  std::string pending = thread + "/.pending-floor";
  if (::mkdir(pending.c_str(), 0700) != 0) die("mkdir");
  atomicWrite(pending, "message.json", record);
  if (!clip.empty()) atomicWrite(pending, "media", clip);
  syncPath(pending);
  if (::rename(pending.c_str(), (thread + "/" + name).c_str()) != 0) die("rename record");
  syncPath(thread);
}

void removeTree(const std::string& path) {
  std::string command = "rm -rf -- '" + path + "'";
  if (std::system(command.c_str()) != 0) die("rm");
}

int clipFloor(const std::string& dir, int repeat) {
  quorvel::directWire m = largestClipMessage();
  m.Text.clear();
  std::string document = quorvel::directEncode(m) + "\n";
  std::string record(420, 'r');  // a stored record of a clip is about this long
  std::string key = randomBytes(16), iv = randomBytes(12);
  constexpr std::size_t kPacket = 32 * 1024;
  std::vector<double> times;
  for (int i = 0; i < repeat; ++i) {
    std::string sender = dir + "/sender", receiver = dir + "/receiver";
    removeTree(sender);
    removeTree(receiver);
    if (::mkdir(sender.c_str(), 0700) != 0 || ::mkdir(receiver.c_str(), 0700) != 0) die("mkdir");
    std::string wireCopy = document;
    times.push_back(timeMs([&] {
      // The sender: decode and hash once, store the undelivered record.
      std::string clip;
      if (!plainBase64(m.Data, clip)) die("base64");
      auto sent = quorvel::crypto::sha256(quorvel::asBytes(std::string_view(document).substr(0, document.size() - 1)));
      saveRecord(sender, "o_record", record, clip);
      // The channel: sealed and opened packet by packet.
      quorvel::crypto::Cipher seal, open;
      if (!seal.open(quorvel::crypto::CipherKind::aes128Gcm) || !open.open(quorvel::crypto::CipherKind::aes128Gcm) ||
          !seal.setKey(quorvel::asBytes(key)) || !open.setKey(quorvel::asBytes(key)))
        die("cipher");
      std::uint8_t tag[16], opened[16];
      for (std::size_t at = 0; at < wireCopy.size(); at += kPacket) {
        std::size_t size = std::min(kPacket, wireCopy.size() - at);
        auto* data = reinterpret_cast<std::uint8_t*>(wireCopy.data() + at);
        if (!seal.setIv(quorvel::asBytes(iv)) || !seal.encrypt(std::span(data, size)) || !seal.tag(tag)) die("seal");
        if (!open.setIv(quorvel::asBytes(iv)) || !open.decrypt(std::span(data, size)) ||
            !open.tag(opened) || !quorvel::equalConstantTime(opened, quorvel::ByteView(tag, sizeof tag)))
          die("open");
      }
      // The receiver: decode and hash once, store, then the sender marks
      // its record delivered.
      std::string received;
      if (!plainBase64(m.Data, received)) die("base64");
      auto got = quorvel::crypto::sha256(quorvel::asBytes(std::string_view(wireCopy).substr(0, wireCopy.size() - 1)));
      if (got != sent) die("hash");
      saveRecord(receiver, "i_record", record, received);
      atomicWrite(sender + "/o_record", "message.json", record);
    }));
  }
  removeTree(dir + "/sender");
  removeTree(dir + "/receiver");
  std::printf("clip-floor %.3f\n", median(times));
  return 0;
}

// --- direct_thread's reference ------------------------------------------------

std::size_t readAll(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  out.resize(131072 + 1);
  std::size_t total = 0;
  for (;;) {
    ssize_t got = ::read(fd, out.data() + total, out.size() - total);
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  ::close(fd);
  out.resize(total);
  return total;
}

std::size_t plainThreadLoop(const std::string& folder) {
  std::size_t files = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) die("opendir");
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] == 'i' || entry->d_name[0] == 'o') names.emplace_back(entry->d_name);
  ::closedir(dir);
  std::string bytes;
  for (const auto& name : names) files += readAll(folder + "/" + name + "/message.json", bytes) > 0;
  return files;
}

int threadFloor(const std::string& folder, int repeat) {
  std::vector<double> times;
  std::size_t files = 0;
  for (int i = 0; i < repeat; ++i) times.push_back(timeMs([&] { files = plainThreadLoop(folder); }));
  std::printf("thread-floor %.3f %zu\n", median(times), files);
  return 0;
}

int threadAction(const std::string& profile, const std::string& contact, int repeat) {
  auto key = quorvel::crypto::Ed25519Key::generate();
  if (!key) die("no key");
  auto peer = quorvel::directPeer::newDirect(profile, &*key);
  quorvel::json::Object request;
  request["action"] = "direct_thread";
  request["peer"] = contact;
  std::string folder = profile + "/direct/threads/" + contact;
  std::vector<double> ours, floor;
  std::size_t listed = 0, files = 0;
  for (int i = 0; i < repeat; ++i) {
    ours.push_back(timeMs([&] {
      auto reply = peer->call(request);
      if (!reply) die("direct_thread failed");
      listed = reply->at("messages").as_array().size();
    }));
    floor.push_back(timeMs([&] { files = plainThreadLoop(folder); }));
  }
  peer->close();
  if (listed != files) die("direct_thread listed another number of records than the folder holds");
  std::printf("thread %.3f %.3f %zu\n", median(ours), median(floor), listed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!quorvel::crypto::init()) die("libgcrypt");
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "message" && argc == 3) return message(std::max(1, std::atoi(argv[2])));
  if (what == "clip-floor" && argc == 4) return clipFloor(argv[2], std::max(1, std::atoi(argv[3])));
  if (what == "thread-floor" && argc == 4) return threadFloor(argv[2], std::max(1, std::atoi(argv[3])));
  if (what == "thread" && argc == 5) return threadAction(argv[2], argv[3], std::max(1, std::atoi(argv[4])));
  std::fprintf(stderr,
               "usage: quorvel-bench-floors message REPEAT | clip-floor DIR REPEAT | thread-floor FOLDER REPEAT |\n"
               "       thread PROFILE CONTACT REPEAT\n");
  return 2;
}
