// The server behind http_server.h. One io thread runs the acceptor and every
// connection (Boost.Asio); the computed answers run on a small pool of handler
// threads with a bounded queue. Beast parses the requests; the answers are
// written as plain text, which keeps HEAD, event streams and the fixed headers
// in one place.
#include "web/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

// After <utility>: Boost 1.74's Asio uses std::exchange without including it.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace krt::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// Sent with every answer: nothing is sniffed, cached, framed or referred, and
// the pages load only their own script and style.
constexpr std::string_view kFixedHeaders =
    "X-Content-Type-Options: nosniff\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: default-src 'self'; img-src 'self' data:; style-src 'self'; "
    "script-src 'self'; connect-src 'self'; frame-ancestors 'none'\r\n";

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return status < 400 ? "OK" : "Error";
  }
}

// The status line and headers of an answer. length: the body's length, or
// none for an event stream (its body ends when the connection closes).
std::string Head(int status, std::string_view content_type, std::optional<std::size_t> length,
                 bool keep_alive, std::string_view extra = {}) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  if (!content_type.empty()) head.append("Content-Type: ").append(content_type).append("\r\n");
  if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
  head.append(kFixedHeaders);
  head.append(extra);
  head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += "\r\n";
  return head;
}

std::string ErrorAnswer(int status, bool keep_alive, bool head_only, std::string_view extra = {}) {
  std::string body = std::to_string(status) + " " + Reason(status) + "\n";
  std::string text = Head(status, "text/plain; charset=utf-8", body.size(), keep_alive, extra);
  if (!head_only) text += body;
  return text;
}

// The station starts slot processes while it serves: a socket they inherited
// would keep the port, or a browser's connection, open after the station.
template <typename Socket>
void CloseOnExec(Socket& socket) {
#ifndef _WIN32
  const int fd = socket.native_handle();
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
#else
  ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket.native_handle())),
                         HANDLE_FLAG_INHERIT, 0);
#endif
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding. False for a malformed escape or a NUL byte.
bool Decode(std::string_view text, bool plus_is_space, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      if (c == '\0') return false;
      i += 2;
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    out->push_back(c);
  }
  return true;
}

// What a request target asks for. status: 0 when the target is sound,
// otherwise the answer to give (400 malformed, 404 refused).
struct Target {
  int status = 0;
  Request request;
};

Target ParseTarget(std::string_view target) {
  Target t;
  if (target.empty() || target.front() != '/') {  // absolute URI, "*", authority
    t.status = 400;
    return t;
  }
  std::string_view raw_path = target.substr(0, target.find('?'));
  std::string_view raw_query =
      raw_path.size() < target.size() ? target.substr(raw_path.size() + 1) : std::string_view{};
  if (raw_path.find('#') != std::string_view::npos ||
      raw_query.find('#') != std::string_view::npos) {
    t.status = 400;
    return t;
  }
  // Encoded slashes and backslashes would make one segment look like two to
  // whatever reads the path next: refused outright, as are backslashes.
  for (std::size_t i = 0; i + 2 < raw_path.size(); ++i) {
    if (raw_path[i] != '%') continue;
    int hi = HexValue(raw_path[i + 1]), lo = HexValue(raw_path[i + 2]);
    if (hi < 0 || lo < 0) break;  // malformed: Decode says 400
    int value = hi * 16 + lo;
    if (value == '/' || value == '\\' || value == 0) {
      t.status = 404;
      return t;
    }
  }
  std::string path;
  if (!Decode(raw_path, false, &path)) {
    t.status = raw_path.find("%00") != std::string_view::npos ? 404 : 400;
    return t;
  }
  if (path.find('\\') != std::string::npos) {
    t.status = 404;
    return t;
  }
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      t.status = 404;
      return t;
    }
  }
  // No "." or ".." segment, encoded or not.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + start, end - start);
    if (segment == ".." || segment == ".") {
      t.status = 404;
      return t;
    }
    start = end + 1;
  }
  t.request.path = std::move(path);
  std::size_t pos = 0;
  while (pos < raw_query.size()) {
    std::size_t amp = raw_query.find('&', pos);
    if (amp == std::string_view::npos) amp = raw_query.size();
    std::string_view pair = raw_query.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string name, value;
    if (!Decode(pair.substr(0, eq), true, &name) ||
        (eq != std::string_view::npos && !Decode(pair.substr(eq + 1), true, &value))) {
      t.status = 400;
      return t;
    }
    t.request.query[std::move(name)] = std::move(value);
  }
  return t;
}

// Whether a request's Host names this machine's loopback: "localhost",
// 127.x.x.x or [::1], with or without a port. A server listening on the
// loopback answers only such requests: a web site the operator has open
// cannot read the page by pointing a name of its own at 127.0.0.1. No Host
// (HTTP/1.0) is let through: a browser always sends one.
bool LoopbackHost(beast::string_view field) {
  std::string host(field.data(), field.size());
  if (host.empty()) return true;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string::npos) return false;
    std::string rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    host = host.substr(1, close - 1);
  } else if (std::size_t colon = host.find(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost") return true;
  ErrorCode ec;
  auto address = net::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// The computed answers' threads: a job waits in a queue of bounded length.
class HandlerPool {
 public:
  HandlerPool(std::size_t threads, std::size_t queue) : limit_(queue) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
      threads_.emplace_back([this] { Run(); });
  }
  ~HandlerPool() { Stop(); }

  // False when the queue is full (the caller answers 503).
  bool Submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || jobs_.size() >= limit_) return false;
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      jobs_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

using Frame = std::shared_ptr<const std::string>;
class Session;

// One event stream: its newest message, handed from Publish to the io thread.
struct Stream {
  std::mutex mutex;
  Frame latest;                     // guarded by mutex
  std::atomic<bool> notify{false};  // a hand-over to the io thread is under way
  std::list<Session*> watchers;     // io thread only
};

// An event stream's message: each line of data as a "data:" line.
std::string FormatMessage(std::string_view data) {
  std::string frame;
  frame.reserve(data.size() + 16);
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = data.find_first_of("\r\n", pos);
    std::string_view line = data.substr(pos, end == std::string_view::npos ? end : end - pos);
    frame.append("data: ").append(line).append("\n");
    if (end == std::string_view::npos) break;
    pos = end + 1;
    if (data[end] == '\r' && pos < data.size() && data[pos] == '\n') ++pos;
    if (pos >= data.size()) break;
  }
  frame.append("\n");
  return frame;
}

constexpr std::string_view kEndFrame = "event: end\ndata: end\n\n";
constexpr std::string_view kCommentFrame = ": waiting\n\n";
constexpr std::string_view kRetryFrame = "retry: 1000\n\n";
// The kernel's send buffer of an event stream. Left to itself it grows to
// tcp_wmem's largest (4 MiB on Debian) for a watcher that never reads; a
// fixed one bounds what such a watcher holds in the kernel and makes its
// writes stall soon, so that the write time-out drops it. A whole state
// (about 4 KB for 16 slots) fits many times over.
constexpr int kStreamSendBuffer = 64 * 1024;

class Server;

class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class State { kWaiting, kBusy, kStreaming };

  Session(Server* server, tcp::socket socket);
  ~Session();

  void Start() { ReadRequest(); }
  void Drop();
  bool Dropped() const { return dropped_; }
  State state() const { return state_; }
  Clock::time_point waiting_since() const { return waiting_since_; }

  // The event stream's side, on the io thread.
  void Offer(Frame frame) {
    pending_ = std::move(frame);
    Kick();
  }
  void End() {
    end_ = true;
    Kick();
  }

 private:
  void Arm(std::chrono::milliseconds after, std::function<void()> on_expiry);
  void Disarm() {
    ++generation_;
    timer_.cancel();
  }
  void WaitForRequest();
  void ReadRequest();
  void OnHeader(ErrorCode ec);
  void Answer(std::string text, bool keep_alive);
  void Linger();
  void StartStream(const std::string& path, bool head_only);
  void Kick();
  void WriteFrames(std::string text, bool close_after);
  void ReadWhileStreaming();

  Server* server_;
  tcp::socket socket_;
  net::steady_timer timer_;
  std::uint64_t generation_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  State state_ = State::kWaiting;
  Clock::time_point waiting_since_ = Clock::now();
  bool dropped_ = false;
  std::string out_;

  // Event stream
  Stream* stream_ = nullptr;
  std::list<Session*>::iterator stream_pos_;
  Frame pending_;
  bool writing_ = false;
  bool end_ = false;
  bool end_sent_ = false;
  std::array<char, 512> discard_{};

  std::list<Session*>::iterator registry_pos_;
  friend class Server;
};

class Server final : public HttpServer {
 public:
  Server(Routes routes, const ServerLimits& limits)
      : limits_(limits),
        pool_(limits.handler_threads, limits.handler_queue),
        acceptor_(io_),
        retry_timer_(io_) {
    for (auto& r : routes.resources) resources_[r.path] = std::move(r);
    handlers_ = std::move(routes.handlers);
    for (auto& path : routes.event_streams) streams_.try_emplace(path);
  }

  // The io thread first: then the handlers' jobs, which hold connections,
  // let them go on this thread with nothing else touching them.
  ~Server() override {
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    pool_.Stop();
  }

  bool Listen(const Endpoint& endpoint, std::string* error) {
    const std::string where =
        (endpoint.address.find(':') != std::string::npos ? "[" + endpoint.address + "]"
                                                         : endpoint.address) +
        ":" + std::to_string(endpoint.port);
    ErrorCode ec;
    auto address = net::ip::make_address(endpoint.address, ec);
    if (ec) {
      if (error) *error = where + ": not an IP address";
      return false;
    }
    tcp::endpoint at(address, endpoint.port);
    auto fail = [&](const ErrorCode& e) {
      if (error) *error = where + ": " + e.message();
      return false;
    };
    acceptor_.open(at.protocol(), ec);
    if (ec) return fail(ec);
    CloseOnExec(acceptor_);
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    acceptor_.bind(at, ec);
    if (ec) return fail(ec);
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    port_ = acceptor_.local_endpoint(ec).port();
    loopback_only_ = address.is_loopback();
    Accept();
    io_thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  std::uint16_t Port() const override { return port_; }

  void Publish(const std::string& path, const std::string& data) override {
    auto it = streams_.find(path);
    if (it == streams_.end()) return;
    Stream& stream = it->second;
    auto frame = std::make_shared<const std::string>(FormatMessage(data));
    Frame old;
    {
      std::lock_guard<std::mutex> lock(stream.mutex);
      old = std::exchange(stream.latest, std::move(frame));
    }
    // One hand-over at a time: the io thread takes the newest when it runs,
    // so however often Publish is called its queue holds one job a stream.
    if (!stream.notify.exchange(true)) {
      net::post(io_, [this, &stream] {
        stream.notify = false;
        Frame latest;
        {
          std::lock_guard<std::mutex> lock(stream.mutex);
          latest = stream.latest;
        }
        std::vector<std::shared_ptr<Session>> watchers;
        for (Session* s : stream.watchers) watchers.push_back(s->shared_from_this());
        for (auto& s : watchers) s->Offer(latest);
      });
    }
  }

  void EndStreams() override {
    net::post(io_, [this] {
      ended_ = true;
      for (auto& [path, stream] : streams_) {
        std::vector<std::shared_ptr<Session>> watchers;
        for (Session* s : stream.watchers) watchers.push_back(s->shared_from_this());
        for (auto& s : watchers) s->End();
      }
    });
  }

  std::size_t OpenConnections() const override { return open_.load(); }

 private:
  friend class Session;

  void Accept() {
    acceptor_.async_accept([this](ErrorCode ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        // Out of descriptors, most likely: try again shortly rather than spin.
        retry_timer_.expires_after(std::chrono::milliseconds(50));
        retry_timer_.async_wait([this](ErrorCode e) {
          if (!e) Accept();
        });
        return;
      }
      Admit(std::move(socket));
      Accept();
    });
  }

  // A newcomer takes the place of the connection that has waited longest for
  // a request; when every connection is busy it is answered 503 and closed.
  void Admit(tcp::socket socket) {
    CloseOnExec(socket);
    if (open_.load() >= limits_.max_connections) {
      Session* oldest = nullptr;
      for (Session* s : sessions_) {
        if (s->Dropped() || s->state() != Session::State::kWaiting) continue;
        if (!oldest || s->waiting_since() < oldest->waiting_since()) oldest = s;
      }
      if (!oldest) {
        Refuse(std::move(socket));
        return;
      }
      oldest->shared_from_this()->Drop();
    }
    auto session = std::make_shared<Session>(this, std::move(socket));
    session->Start();
  }

  // The 503 to a newcomer, written at once (it fits the socket's buffer).
  // The connection is then closed for sending and what the client sent is
  // read and thrown away for a moment: closing with its request unread would
  // reset the connection, and the client could lose the answer. Refusals
  // lingering so are bounded like the connections; beyond, closed at once.
  void Refuse(tcp::socket socket) {
    static const std::string text = ErrorAnswer(503, false, false, "Retry-After: 1\r\n");
    ErrorCode ignored;
    socket.non_blocking(true, ignored);
    socket.write_some(net::buffer(text), ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (refusing_ >= limits_.max_connections) {
      socket.close(ignored);
      return;
    }
    struct Refusal {
      explicit Refusal(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
      tcp::socket socket;
      net::steady_timer timer;
      std::array<char, 512> discard{};
    };
    auto refusal = std::make_shared<Refusal>(std::move(socket));
    ++refusing_;
    refusal->timer.expires_after(std::chrono::milliseconds(500));
    refusal->timer.async_wait([refusal](ErrorCode) {
      ErrorCode e;
      refusal->socket.close(e);
    });
    Drain(refusal, [this] { --refusing_; });
  }

  template <typename R, typename Done>
  void Drain(std::shared_ptr<R> refusal, Done done) {
    refusal->socket.async_read_some(net::buffer(refusal->discard),
                                    [this, refusal, done](ErrorCode ec, std::size_t) {
                                      if (ec) {
                                        refusal->timer.cancel();
                                        ErrorCode e;
                                        refusal->socket.close(e);
                                        done();
                                        return;
                                      }
                                      Drain(refusal, done);
                                    });
  }

  ServerLimits limits_;
  std::size_t refusing_ = 0;  // io thread
  std::map<std::string, Resource> resources_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, Stream> streams_;
  bool ended_ = false;            // io thread
  bool loopback_only_ = false;    // listening on a loopback address
  std::list<Session*> sessions_;  // io thread
  std::atomic<std::size_t> open_{0};
  std::uint16_t port_ = 0;
  HandlerPool pool_;
  // Destroyed first: the sessions still queued in it reach the members above
  // as they go.
  net::io_context io_{1};
  tcp::acceptor acceptor_;
  net::steady_timer retry_timer_;
  std::thread io_thread_;
};

Session::Session(Server* server, tcp::socket socket)
    : server_(server), socket_(std::move(socket)), timer_(server->io_) {
  server_->open_++;
  registry_pos_ = server_->sessions_.insert(server_->sessions_.end(), this);
  ErrorCode ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
}

Session::~Session() {
  if (!dropped_) server_->open_--;
  if (stream_) stream_->watchers.erase(stream_pos_);
  server_->sessions_.erase(registry_pos_);
}

void Session::Drop() {
  if (dropped_) return;
  dropped_ = true;
  server_->open_--;
  if (stream_) {
    stream_->watchers.erase(stream_pos_);
    stream_ = nullptr;
  }
  ErrorCode ignored;
  Disarm();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void Session::Arm(std::chrono::milliseconds after, std::function<void()> on_expiry) {
  std::uint64_t generation = ++generation_;
  timer_.expires_after(after);
  timer_.async_wait(
      [self = shared_from_this(), generation, on_expiry = std::move(on_expiry)](ErrorCode ec) {
        if (ec || generation != self->generation_ || self->dropped_) return;
        on_expiry();
      });
}

// Between requests of a keep-alive connection: idle_timeout until the next
// request begins, then header_timeout for its header.
void Session::WaitForRequest() {
  state_ = State::kWaiting;
  waiting_since_ = Clock::now();
  if (buffer_.size() > 0) {  // the next request came with the last one
    ReadRequest();
    return;
  }
  Arm(server_->limits_.idle_timeout, [this] { Drop(); });
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](ErrorCode ec) {
    if (self->dropped_) return;
    if (ec) {
      self->Drop();
      return;
    }
    self->ReadRequest();
  });
}

void Session::ReadRequest() {
  state_ = State::kWaiting;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(server_->limits_.max_header_bytes, UINT32_MAX)));
  Arm(server_->limits_.header_timeout, [this] { Drop(); });
  http::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](ErrorCode ec, std::size_t) { self->OnHeader(ec); });
}

void Session::OnHeader(ErrorCode ec) {
  if (dropped_) return;
  Disarm();
  if (ec) {
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted ||
        ec == http::error::partial_message) {
      Drop();
      return;
    }
    state_ = State::kBusy;
    Answer(ErrorAnswer(ec == http::error::header_limit ? 431 : 400, false, false), false);
    return;
  }
  state_ = State::kBusy;
  const auto& req = parser_->get();
  const bool head_only = req.method() == http::verb::head;
  bool keep_alive = req.keep_alive();
  if (req.method() == http::verb::connect) {
    Answer(ErrorAnswer(400, false, false), false);
    return;
  }
  Target target = ParseTarget(std::string_view(req.target().data(), req.target().size()));
  if (target.status == 400) {
    Answer(ErrorAnswer(400, false, head_only), false);
    return;
  }
  if (req.method() != http::verb::get && !head_only) {
    Answer(ErrorAnswer(405, false, false, "Allow: GET, HEAD\r\n"), false);
    return;
  }
  // A GET carries no body; one that says it does is not read on.
  if (!parser_->is_done()) {
    Answer(ErrorAnswer(400, false, head_only), false);
    return;
  }
  if (target.status != 0) {
    Answer(ErrorAnswer(target.status, keep_alive, head_only), keep_alive);
    return;
  }
  if (server_->loopback_only_ && !LoopbackHost(req[http::field::host])) {
    Answer(ErrorAnswer(403, keep_alive, head_only), keep_alive);
    return;
  }
  const std::string& path = target.request.path;
  if (auto it = server_->resources_.find(path); it != server_->resources_.end()) {
    const Resource& r = it->second;
    std::string text = Head(200, r.content_type, r.body.size(), keep_alive);
    if (!head_only) text += r.body;
    Answer(std::move(text), keep_alive);
    return;
  }
  if (server_->streams_.count(path)) {
    StartStream(path, head_only);
    return;
  }
  auto handler = server_->handlers_.find(path);
  if (handler == server_->handlers_.end()) {
    Answer(ErrorAnswer(404, keep_alive, head_only), keep_alive);
    return;
  }
  // The handler runs on the pool; its answer comes back to the io thread.
  // The connection is handed on to the io thread with the answer, so that
  // the job keeps no hold on it: a connection always ends on the io thread.
  auto job = [self = shared_from_this(), fn = &handler->second, request = std::move(target.request),
              keep_alive, head_only]() mutable {
    std::string text;
    try {
      Response r = (*fn)(request);
      text = Head(r.status, r.content_type, r.body.size(), keep_alive);
      if (!head_only) text += r.body;
    } catch (...) {
      text = ErrorAnswer(500, keep_alive, head_only);
    }
    net::io_context& io = self->server_->io_;
    net::post(io, [self = std::move(self), text = std::move(text), keep_alive]() mutable {
      if (!self->dropped_) self->Answer(std::move(text), keep_alive);
    });
  };
  if (!server_->pool_.Submit(std::move(job)))
    Answer(ErrorAnswer(503, keep_alive, head_only, "Retry-After: 1\r\n"), keep_alive);
}

void Session::Answer(std::string text, bool keep_alive) {
  state_ = State::kBusy;
  out_ = std::move(text);
  Arm(server_->limits_.write_timeout, [this] { Drop(); });
  net::async_write(socket_, net::buffer(out_),
                   [self = shared_from_this(), keep_alive](ErrorCode ec, std::size_t) {
                     if (self->dropped_) return;
                     self->Disarm();
                     self->out_.clear();
                     self->out_.shrink_to_fit();
                     if (ec) {
                       self->Drop();
                     } else if (keep_alive) {
                       self->WaitForRequest();
                     } else {
                       self->Linger();
                     }
                   });
}

// Closing after an error answer: the sending side first, then whatever the
// client still sends is read and thrown away for a moment, so that the close
// does not reset the connection before the client has read the answer.
void Session::Linger() {
  state_ = State::kWaiting;
  ErrorCode ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  Arm(std::min(server_->limits_.header_timeout, std::chrono::milliseconds(2000)),
      [this] { Drop(); });
  socket_.async_read_some(net::buffer(discard_),
                          [self = shared_from_this()](ErrorCode ec, std::size_t) {
                            if (self->dropped_) return;
                            if (ec) {
                              self->Drop();
                            } else {
                              self->Linger();
                            }
                          });
}

void Session::StartStream(const std::string& path, bool head_only) {
  std::string text = Head(200, "text/event-stream", std::nullopt, false);
  if (head_only) {
    Answer(std::move(text), false);
    return;
  }
  state_ = State::kStreaming;
  ErrorCode ignored;
  socket_.set_option(net::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
  Stream& stream = server_->streams_.at(path);
  stream_ = &stream;
  stream_pos_ = stream.watchers.insert(stream.watchers.end(), this);
  text.append(kRetryFrame);
  {
    std::lock_guard<std::mutex> lock(stream.mutex);
    if (stream.latest) text.append(*stream.latest);
  }
  end_ = server_->ended_;
  buffer_.clear();
  ReadWhileStreaming();
  WriteFrames(std::move(text), false);
}

// What a watcher sends is thrown away; its end closes the stream.
void Session::ReadWhileStreaming() {
  socket_.async_read_some(net::buffer(discard_),
                          [self = shared_from_this()](ErrorCode ec, std::size_t) {
                            if (self->dropped_) return;
                            if (ec) {
                              self->Drop();
                            } else {
                              self->ReadWhileStreaming();
                            }
                          });
}

void Session::Kick() {
  if (dropped_ || writing_ || end_sent_) return;
  if (pending_) {
    Frame frame = std::move(pending_);
    pending_.reset();
    WriteFrames(*frame, false);
  } else if (end_) {
    end_sent_ = true;
    WriteFrames(std::string(kEndFrame), true);
  } else {
    // Nothing to send: a comment keeps proxies and the browser from taking
    // the quiet stream for a dead one.
    Arm(server_->limits_.stream_comment, [this] {
      if (!writing_) WriteFrames(std::string(kCommentFrame), false);
    });
  }
}

void Session::WriteFrames(std::string text, bool close_after) {
  writing_ = true;
  out_ = std::move(text);
  Arm(server_->limits_.write_timeout, [this] { Drop(); });
  net::async_write(socket_, net::buffer(out_),
                   [self = shared_from_this(), close_after](ErrorCode ec, std::size_t) {
                     if (self->dropped_) return;
                     self->writing_ = false;
                     self->Disarm();
                     if (ec || close_after) {
                       self->Drop();
                       return;
                     }
                     self->Kick();
                   });
}

}  // namespace

bool ParseEndpoint(const std::string& text, Endpoint* endpoint, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  Endpoint e;
  std::string port_text = text;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return fail("\"" + text + "\": expected [ADDRESS]:PORT");
    e.address = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else if (std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    e.address = text.substr(0, colon);
    if (e.address.find(':') != std::string::npos)
      return fail("\"" + text + "\": an IPv6 address goes in brackets: [ADDRESS]:PORT");
    port_text = text.substr(colon + 1);
  }
  if (e.address == "localhost") e.address = "127.0.0.1";
  if (e.address.empty()) return fail("\"" + text + "\": the address is empty");
  ErrorCode ec;
  auto address = net::ip::make_address(e.address, ec);
  if (ec) return fail("\"" + e.address + "\": not an IP address");
  e.address = address.to_string();
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return fail("\"" + text + "\": the port must be a number from 1 to 65535");
  unsigned long port = std::stoul(port_text);
  if (port < 1 || port > 65535)
    return fail("\"" + text + "\": the port must be a number from 1 to 65535");
  e.port = static_cast<std::uint16_t>(port);
  *endpoint = e;
  return true;
}

std::unique_ptr<HttpServer> StartHttpServer(const Endpoint& endpoint, Routes routes,
                                            const ServerLimits& limits, std::string* error) {
  auto server = std::make_unique<Server>(std::move(routes), limits);
  if (!server->Listen(endpoint, error)) return nullptr;
  return server;
}

}  // namespace krt::web
