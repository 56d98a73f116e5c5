#include "net/http_server.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <thread>

namespace quorvel::net {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// Beast's synchronous stream concept over the deadline socket.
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

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    std::size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer buffer = *it;
      if (!socket_.writeAll({static_cast<const std::uint8_t*>(buffer.data()), buffer.size()})) {
        ec = boost::asio::error::broken_pipe;
        return total;
      }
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
  // connection's buffer keeps whatever follows the body.
  std::optional<std::string> readDeclaredBody(std::size_t length) {
    std::string body(length, '\0');
    std::size_t have = std::min(buffer_.size(), length);
    boost::asio::buffer_copy(boost::asio::buffer(body.data(), have), buffer_.data());
    buffer_.consume(have);
    auto rest = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(body.data()) + have, length - have);
    if (!rest.empty() && !socket_.readExact(rest)) return std::nullopt;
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

void writeResponse(BeastStream& stream, const HttpResponse& response, bool keepAlive) {
  http::response<http::string_body> message{static_cast<http::status>(response.status), 11};
  for (const auto& [name, value] : response.headers) message.insert(name, value);
  message.body() = response.body;
  message.keep_alive(keepAlive);
  message.prepare_payload();
  error_code ec;
  http::write(stream, message, ec);
}

// Replies that the server gives before any handler runs carry no handler
// headers, as the library does it.
void writeBare(BeastStream& stream, int status, std::string_view text) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  response.body = std::string(text);
  writeResponse(stream, response, false);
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

HttpServer::HttpServer(HttpSettings settings, HttpHandler handler)
    : settings_(settings), handler_(std::move(handler)) {}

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
  for (;;) {
    auto accepted = listener.accept();
    if (!accepted) {
      std::lock_guard lock(mutex_);
      if (closed_ || accepted.error().kind == IoError::broken) break;
      continue;
    }
    std::lock_guard lock(mutex_);
    if (closed_) break;
    ++running_;
    std::thread([this, socket = std::move(*accepted)]() mutable { runConnection(std::move(socket)); }).detach();
  }
  std::lock_guard lock(mutex_);
  listener_ = nullptr;
}

void HttpServer::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (listener_) listener_->breakOff();
  for (Socket* socket : open_) socket->breakOff();
}

bool HttpServer::waitIdle(Deadline deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

void HttpServer::runConnection(Socket socket) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) socket.breakOff();
    open_.insert(&socket);
  }
  BeastStream stream(socket);
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // Between requests only the idle time-out runs; the header time-out
    // starts with the first byte of the next request.
    if (!first && buffer.size() == 0) {
      socket.setDeadline(after(settings_.idleTimeout));
      auto space = buffer.prepare(4096);
      auto got = socket.readSome({static_cast<std::uint8_t*>(space.data()), space.size()});
      if (!got || *got == 0) break;
      buffer.commit(*got);
    }
    first = false;
    Deadline start = Clock::now();
    socket.setDeadline(start + settings_.readHeaderTimeout);
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(settings_.headerLimit));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec == http::error::header_limit) {
      socket.setDeadline(after(settings_.writeTimeout));
      writeBare(stream, 431, "431 Request Header Fields Too Large");
      break;
    }
    if (ec) {
      if (ec != boost::asio::error::eof && ec != http::error::end_of_stream && ec != boost::asio::error::timed_out) {
        socket.setDeadline(after(settings_.writeTimeout));
        writeBare(stream, 400, "400 Bad Request");
      }
      break;
    }
    Deadline headerEnd = Clock::now();
    BeastExchange exchange(parser, stream, buffer, socket, start + settings_.readTimeout);
    HttpResponse response = handler_(exchange);
    socket.setDeadline(headerEnd + settings_.writeTimeout);
    bool keepAlive = parser.get().keep_alive() && exchange.reusable();
    writeResponse(stream, response, keepAlive);
    if (!keepAlive) break;
  }
  lingerClose(socket);
  {
    std::lock_guard lock(mutex_);
    open_.erase(&socket);
  }
  socket.close();
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

}  // namespace quorvel::net
