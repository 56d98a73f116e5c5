#include "net/http_server.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "core/buffers.hpp"
#include "platform/process.hpp"

namespace quorvel::net {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// Beast's synchronous read stream over the deadline socket.
class BeastStream {
 public:
  explicit BeastStream(Socket& socket) : socket_(socket) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      auto got = socket_.readSome({static_cast<std::uint8_t*>(buffer.data()), buffer.size()});
      if (!got) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      if (*got == 0) ec = boost::asio::error::eof;
      return *got;
    }
    return 0;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    return read_some(buffers, ec);
  }

 private:
  Socket& socket_;
};

using Parser = http::request_parser<http::string_body>;

class BeastExchange : public HttpExchange {
 public:
  BeastExchange(Parser& parser, BeastStream& stream, beast::flat_buffer& buffer, Socket& socket,
                Deadline bodyDeadline)
      : parser_(parser), stream_(stream), buffer_(buffer), socket_(socket), bodyDeadline_(bodyDeadline) {}

  std::string_view method() const override { return parser_.get().method_string(); }
  std::string_view target() const override { return parser_.get().target(); }

  std::optional<std::string_view> header(std::string_view name) const override {
    auto found = parser_.get().find(name);
    if (found == parser_.get().end()) return std::nullopt;
    return std::string_view(found->value());
  }

  std::size_t headerCount(std::string_view name) const override { return parser_.get().count(name); }

  std::optional<std::string> readBody(std::size_t limit) override {
    // A body read once is gone, as with the parser's own body.
    if (declaredRead_) return bodyFailed_ ? std::nullopt : std::optional<std::string>(std::string());
    bodyRead_ = true;
    // A declared length was not checked against this limit when the header
    // arrived, because the handler chooses the limit.
    if (auto length = parser_.content_length(); length && *length > limit) {
      bodyFailed_ = true;
      return std::nullopt;
    }
    parser_.body_limit(limit);
    socket_.setDeadline(bodyDeadline_);
    if (auto length = parser_.content_length(); length && !parser_.is_done() && !parser_.chunked()) {
      auto body = readDeclaredBody(static_cast<std::size_t>(*length));
      bodyFailed_ = !body;
      declaredRead_ = true;
      return body;
    }
    error_code ec;
    if (!parser_.is_done()) http::read(stream_, buffer_, parser_, ec);
    if (ec || !parser_.is_done()) {
      bodyFailed_ = true;
      return std::nullopt;
    }
    return std::move(parser_.get().body());
  }

  // A body of declared length goes from the socket straight into one string
  // of that size: a clip action is megabytes long, and the parser would
  // take it in small pieces through its buffer and copy it once more. The
  // connection's buffer keeps whatever follows the body. Each byte is
  // written once, into a clip block kept from an earlier request where
  // there is one.
  std::optional<std::string> readDeclaredBody(std::size_t length) {
    std::string body = buffers::take(length);
    bool read = true;
    body.resize_and_overwrite(length, [&](char* bytes, std::size_t) {
      std::size_t have = std::min(buffer_.size(), length);
      boost::asio::buffer_copy(boost::asio::buffer(bytes, have), buffer_.data());
      buffer_.consume(have);
      auto rest = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes) + have, length - have);
      read = rest.empty() || socket_.readExact(rest);
      return read ? length : 0;
    });
    if (!read) return std::nullopt;
    return body;
  }

  // A body that the handler left unread may still be on its way; the
  // connection cannot be reused then.
  bool reusable() const {
    if (bodyFailed_) return false;
    if (bodyRead_) return true;
    return parser_.is_done();
  }

 private:
  Parser& parser_;
  BeastStream& stream_;
  beast::flat_buffer& buffer_;
  Socket& socket_;
  Deadline bodyDeadline_;
  bool bodyRead_ = false;
  bool bodyFailed_ = false;
  bool declaredRead_ = false;
};

// Beast's synchronous write stream into one string, so that a reply goes
// to the socket in one piece.
class Collector {
 public:
  explicit Collector(std::string& out) : out_(out) {}

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    std::size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer buffer = *it;
      out_.append(static_cast<const char*>(buffer.data()), buffer.size());
      total += buffer.size();
    }
    return total;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    return write_some(buffers, ec);
  }

 private:
  std::string& out_;
};

// The whole reply, header and body, as it goes on the wire.
std::string encodeResponse(const HttpResponse& response, bool keepAlive) {
  http::response<http::empty_body> message{static_cast<http::status>(response.status), 11};
  for (const auto& [name, value] : response.headers) message.insert(name, value);
  message.keep_alive(keepAlive);
  message.content_length(response.body.size());
  std::string wire;
  wire.reserve(512 + response.body.size());
  Collector collector(wire);
  error_code ec;
  http::write(collector, message, ec);
  wire += response.body;
  return wire;
}

// Replies that the server gives before any handler runs carry no handler
// headers, as the library does it.
HttpResponse bareReply(int status, std::string_view text) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  response.body = std::string(text);
  return response;
}

// Reads the request line and header fields, the whole block within limit
// bytes. The parser alone bounds only what it holds at once: a header that
// comes in small pieces, each of whole fields, would pass it at any size.
error_code readHeader(Socket& socket, beast::flat_buffer& buffer, Parser& parser, std::size_t limit) {
  parser.header_limit(static_cast<std::uint32_t>(limit));
  std::size_t taken = 0;
  for (;;) {
    error_code ec;
    if (buffer.size() > 0) {
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      taken += used;
      if (parser.is_header_done()) return {};
      if (ec && ec != http::error::need_more) return ec;
    }
    if (taken + buffer.size() >= limit) return http::error::header_limit;
    auto space = buffer.prepare(std::min<std::size_t>(4096, limit - taken - buffer.size()));
    auto got = socket.readSome({static_cast<std::uint8_t*>(space.data()), space.size()});
    if (!got) return boost::asio::error::timed_out;
    if (*got == 0) {
      if (!parser.got_some()) return http::error::end_of_stream;
      parser.put_eof(ec);
      return ec ? ec : http::error::partial_message;
    }
    buffer.commit(*got);
  }
}

// Closing while the client still sends would reset the connection, and the
// client could lose the reply it has not read yet (a 413 above all). So the
// sending half is closed first and what still arrives is read and dropped,
// for a short, bounded time.
void lingerClose(Socket& socket) {
  constexpr auto kLinger = std::chrono::milliseconds(500);
  constexpr std::size_t kLingerBytes = 16 << 20;
  socket.closeWrite();
  socket.setDeadline(after(kLinger));
  std::uint8_t sink[65536];
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto got = socket.readSome(sink);
    if (!got || *got == 0) break;
    dropped += *got;
  }
}

}  // namespace

HttpResponse httpError(HttpResponse base, int status, std::string_view text) {
  auto set = [&base](std::string_view name, std::string_view value) {
    for (auto& header : base.headers)
      if (beast::iequals(header.first, name)) {
        header.second = std::string(value);
        return;
      }
    base.headers.emplace_back(std::string(name), std::string(value));
  };
  std::erase_if(base.headers, [](const auto& header) { return beast::iequals(header.first, "Content-Length"); });
  set("Content-Type", "text/plain; charset=utf-8");
  set("X-Content-Type-Options", "nosniff");
  base.status = status;
  base.body = std::string(text) + "\n";
  return base;
}

namespace {

// The bound on open page connections. The browser needs a handful; the rest
// of the descriptors stay for the mailbox and direct routes and the profile.
constexpr std::size_t kMostConnections = 256;
constexpr std::size_t kLeastConnections = 16;
constexpr std::size_t kReservedDescriptors = 96;
// Closed connections whose task has not ended yet still hold a descriptor;
// accepting waits while this many are on their way out.
constexpr std::size_t kClosingSlack = 8;
// After a failed accept (no descriptor left, above all) the loop waits, 5 ms
// at first, twice as long after each further failure, 1 s at most.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};
// Freed connection memory goes back to the system when the last connection
// has ended and at least this many have ended since the last time.
constexpr std::size_t kEndedBeforeTrim = 64;
// A connection whose thread cannot start gets this many tries, with idle
// connections closed in between, and waits 2 ms, then twice as long, for one
// of them to end.
constexpr int kTaskAttempts = 5;
constexpr std::chrono::milliseconds kFirstTaskRetry{2};
// A reply goes out in pieces of this size, and a reader that has taken none
// of them for this long may be closed when the bound is reached.
constexpr std::size_t kWritePiece = 64 << 10;
constexpr auto kStalledWrite = std::chrono::seconds(2);
// How long a reply may stay untaken before the next pipelined request of
// the same client is refused by closing the connection.
constexpr auto kReplyTakenWait = std::chrono::milliseconds(500);

std::size_t chooseConnectionLimit(std::size_t configured) {
  if (configured > 0) return configured;
  std::size_t descriptors = platform::descriptorLimit();
  if (descriptors == 0) return kMostConnections;
  std::size_t spare = descriptors > kReservedDescriptors ? descriptors - kReservedDescriptors : 0;
  return std::clamp(spare, kLeastConnections, kMostConnections);
}

}  // namespace

HttpServer::HttpServer(HttpSettings settings, HttpHandler handler)
    : settings_(settings),
      handler_(std::move(handler)),
      connectionLimit_(chooseConnectionLimit(settings.connectionLimit)) {}

HttpServer::~HttpServer() {
  close();
  waitIdle(after(std::chrono::seconds(2)));
}

void HttpServer::serve(Listener& listener) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    listener_ = &listener;
  }
  std::chrono::milliseconds pause{0};
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return closed_ || open_.size() < connectionLimit_ + kClosingSlack; });
      if (closed_) break;
    }
    auto accepted = listener.accept();
    if (!accepted) {
      {
        std::lock_guard lock(mutex_);
        if (closed_ || accepted.error().kind == IoError::broken) break;
        // The next connection may need the descriptor of an idle one.
        evictOne(true);
      }
      pause = std::clamp(pause * 2, kFirstAcceptPause, kLongestAcceptPause);
      pauseAccepting(pause);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    auto owned = std::make_unique<Socket>(std::move(*accepted));
    {
      std::lock_guard lock(mutex_);
      if (closed_) break;
      if (!admit(*owned)) continue;  // every connection busy: this one is refused
      ++running_;
    }
    startTask(owned);
  }
  std::lock_guard lock(mutex_);
  listener_ = nullptr;
}

void HttpServer::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (listener_) listener_->breakOff();
  for (auto& [socket, tracked] : open_) socket->breakOff();
  changed_.notify_all();
}

bool HttpServer::waitIdle(Deadline deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

// Starts the connection's task. Where the system has no thread to give (a
// process limit), idle connections make room, a few at most; when that does
// not help either, this connection is closed. The program goes on.
bool HttpServer::startTask(std::unique_ptr<Socket>& owned) {
  Socket* socket = owned.get();
  std::chrono::milliseconds wait = kFirstTaskRetry;
  for (int attempt = 1;; ++attempt) {
    try {
      std::thread([this, socket] {
        std::unique_ptr<Socket> own(socket);
        runConnection(*own);
      }).detach();
      owned.release();  // the task owns it now
      return true;
    } catch (const std::system_error&) {
    }
    std::unique_lock lock(mutex_);
    if (closed_ || attempt >= kTaskAttempts || !evictOne(true)) {
      open_.erase(socket);
      if (--running_ == 0) idle_.notify_all();
      changed_.notify_all();
      lock.unlock();
      owned.reset();
      return false;
    }
    std::size_t before = running_;
    changed_.wait_for(lock, wait, [&] { return closed_ || running_ < before; });
    lock.unlock();
    // The ended task's thread is gone only a moment after it said so.
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
    wait *= 2;
  }
}

// Under mutex_: takes the connection in, closing a waiting one where the
// bound is reached; false when every open connection is busy.
bool HttpServer::admit(Socket& socket) {
  if (open_.size() >= connectionLimit_ && !evictOne(false)) return false;
  open_.emplace(&socket, Tracked{Phase::header, Clock::now(), false});
  return true;
}

// Under mutex_: closes a connection that is only lingering on its way out,
// else the one that has waited longest for its next request, a kept-alive
// idle one before one whose request is still arriving (a new one among
// them), and that before one whose reader has taken nothing for a while.
bool HttpServer::evictOne(bool idleOnly) {
  auto rank = [](Phase phase) {
    return phase == Phase::closing ? 0 : phase == Phase::idle ? 1 : phase == Phase::header ? 2 : 3;
  };
  Deadline stalledBefore = Clock::now() - kStalledWrite;
  Socket* chosen = nullptr;
  Tracked* best = nullptr;
  for (auto& [socket, tracked] : open_) {
    if (tracked.evicted || tracked.phase == Phase::busy) continue;
    if (idleOnly && tracked.phase != Phase::idle && tracked.phase != Phase::closing) continue;
    if (tracked.phase == Phase::writing && tracked.since > stalledBefore) continue;
    bool better = !best || rank(tracked.phase) < rank(best->phase) ||
                  (tracked.phase == best->phase && tracked.since < best->since);
    if (better) {
      chosen = socket;
      best = &tracked;
    }
  }
  if (!chosen) return false;
  best->evicted = true;
  chosen->breakOff();
  return true;
}

void HttpServer::pauseAccepting(std::chrono::milliseconds span) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, span, [this] { return closed_; });
}

void HttpServer::enter(Socket& socket, Phase phase) {
  std::lock_guard lock(mutex_);
  auto found = open_.find(&socket);
  if (found == open_.end()) return;
  found->second.phase = phase;
  found->second.since = Clock::now();
}

// The requests of one connection, one after the other: the connection's
// buffer and what its replies have used of the write time-out.
class HttpServer::Session {
 public:
  Session(HttpServer& server, Socket& socket)
      : server_(server), socket_(socket), stream_(socket), writeLeft_(server.settings_.writeTimeout) {}

  void run() {
    while (awaitRequest() && serveRequest()) {
    }
  }

 private:
  // Waiting for a request: the first within the header time-out from the
  // connection's start, a later one within the idle time-out. False when
  // the client has gone or has sent nothing in time.
  bool awaitRequest() {
    if (buffer_.size() > 0) return true;
    // Before its first request a connection counts as one whose request is
    // on its way: a newcomer is not the first to be pushed out.
    server_.enter(socket_, first_ ? Phase::header : Phase::idle);
    const HttpSettings& settings = server_.settings_;
    socket_.setDeadline(first_ ? opened_ + settings.readHeaderTimeout : after(settings.idleTimeout));
    auto space = buffer_.prepare(4096);
    auto got = socket_.readSome({static_cast<std::uint8_t*>(space.data()), space.size()});
    if (!got || *got == 0) return false;
    buffer_.commit(*got);
    return true;
  }

  // Reads one request's header, lets the handler answer and writes the
  // reply. False when the connection ends after it. The header time-out of
  // a later request starts with its first byte.
  bool serveRequest() {
    const HttpSettings& settings = server_.settings_;
    const bool firstRequest = std::exchange(first_, false);
    Deadline start = firstRequest ? opened_ : Clock::now();
    server_.enter(socket_, Phase::header);
    socket_.setDeadline(start + settings.readHeaderTimeout);
    Parser parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec = readHeader(socket_, buffer_, parser, settings.headerLimit);
    server_.enter(socket_, Phase::busy);
    if (!firstRequest && lastReplyUnread()) return false;
    if (ec == http::error::header_limit) {
      writeReply(bareReply(431, "431 Request Header Fields Too Large"), false, after(settings.writeTimeout));
      return false;
    }
    if (ec) {
      if (ec != boost::asio::error::eof && ec != http::error::end_of_stream && ec != boost::asio::error::timed_out)
        writeReply(bareReply(400, "400 Bad Request"), false, after(settings.writeTimeout));
      return false;
    }
    Deadline headerEnd = Clock::now();
    BeastExchange exchange(parser, stream_, buffer_, socket_, start + settings.readTimeout);
    HttpResponse response = server_.handler_(exchange);
    bool keepAlive = parser.get().keep_alive() && exchange.reusable();
    // A reply that could not be written whole is closed over.
    bool written = writeReply(response, keepAlive, headerEnd + settings.writeTimeout);
    if (response.afterReply) response.afterReply();
    return written && keepAlive;
  }

  // Writes the reply in pieces, each one marking progress for the bound on
  // connections. All replies of the connection together get the write
  // time-out once: a client that reads slowly cannot stretch it with more
  // requests.
  bool writeReply(const HttpResponse& response, bool keepAlive, Deadline deadline) {
    std::string wire = encodeResponse(response, keepAlive);
    Deadline begin = Clock::now();
    socket_.setDeadline(std::min(deadline, begin + writeLeft_));
    waited_ = false;
    ByteView rest = asBytes(wire);
    bool written = true;
    while (written && !rest.empty()) {
      server_.enter(socket_, Phase::writing);
      ByteView piece = rest.first(std::min(rest.size(), kWritePiece));
      bool full = false;
      written = socket_.writeAll(piece, &full).has_value();
      waited_ = waited_ || full;
      rest = rest.subspan(piece.size());
    }
    writeLeft_ -= std::min(writeLeft_, Clock::now() - begin);
    return written;
  }

  // A client that sends its next request before it has taken the last reply
  // would have replies pile up in the system's buffers: it gets no answer.
  // One that reads takes it within moments (its acknowledgement may still be
  // on the way when a pipelined request is already here).
  bool lastReplyUnread() {
    long long unread = socket_.unreadBytes();
    if (unread < 0) return waited_;
    for (Deadline until = Clock::now() + kReplyTakenWait; unread > 0 && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      unread = socket_.unreadBytes();
    }
    return unread > 0;
  }

  HttpServer& server_;
  Socket& socket_;
  BeastStream stream_;
  beast::flat_buffer buffer_;
  Deadline opened_ = Clock::now();
  Clock::duration writeLeft_;
  // Whether the last reply had to wait for the reader: where the system does
  // not tell how much of it is still unread, that is the sign.
  bool waited_ = false;
  bool first_ = true;
};

void HttpServer::runConnection(Socket& socket) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) socket.breakOff();
  }
  Session(*this, socket).run();
  endConnection(socket);
}

void HttpServer::endConnection(Socket& socket) {
  // A closing connection gives its place to any newcomer at once.
  enter(socket, Phase::closing);
  lingerClose(socket);
  bool trim = false;
  {
    std::lock_guard lock(mutex_);
    open_.erase(&socket);
    socket.close();
    changed_.notify_all();
    ++endedSinceTrim_;
    trim = open_.empty() && endedSinceTrim_ >= kEndedBeforeTrim;
    if (trim) endedSinceTrim_ = 0;
    if (--running_ == 0) idle_.notify_all();
  }
  if (trim) {
    buffers::release();
    platform::returnFreedMemory();
  }
}

}  // namespace quorvel::net
