// The HTTP server against raw sockets on 127.0.0.1: what it answers, what it
// refuses, and the bounds that keep hostile or slow clients from holding it.
#include "web/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace krt::web {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A client connection: raw bytes in and out, every read bounded by a deadline.
class Client {
 public:
  explicit Client(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)), in_(std::move(other.in_)) {}

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads what arrives within wait. False when the peer closed (or reset).
  bool ReadSome(milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    in_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Reads until text has arrived (true), the peer closed or within expires.
  bool ReadUntil(const std::string& text, milliseconds within = milliseconds(5000)) {
    auto end = Clock::now() + within;
    while (in_.find(text) == std::string::npos) {
      if (closed_ || Clock::now() >= end) return false;
      ReadSome(milliseconds(50));
    }
    return true;
  }

  // True when the server closes the connection within the time given.
  bool ClosedWithin(milliseconds within) {
    auto end = Clock::now() + within;
    while (!closed_ && Clock::now() < end) ReadSome(milliseconds(50));
    return closed_;
  }

  // One whole answer with a Content-Length body; its head and body.
  bool ReadAnswer(std::string* head, std::string* body, milliseconds within = milliseconds(5000)) {
    if (!ReadUntil("\r\n\r\n", within)) return false;
    std::size_t end = in_.find("\r\n\r\n") + 4;
    *head = in_.substr(0, end);
    std::size_t length = 0;
    auto pos = Lower(*head).find("content-length: ");
    if (pos != std::string::npos) length = std::stoul(head->substr(pos + 16));
    auto deadline = Clock::now() + within;
    while (in_.size() < end + length && !closed_ && Clock::now() < deadline)
      ReadSome(milliseconds(50));
    if (in_.size() < end + length) return false;
    *body = in_.substr(end, length);
    in_.erase(0, end + length);
    return true;
  }

  const std::string& received() const { return in_; }
  void Clear() { in_.clear(); }
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

 private:
  int fd_ = -1;
  std::string in_;
  bool closed_ = false;
};

int Status(const std::string& head) {
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return -1;
  return std::stoi(head.substr(9, 3));
}

std::string Get(const std::string& target, const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks wait in the sanitizer's quarantine: count only the live ones.
std::size_t LiveHeapBytes() { return __sanitizer_get_current_allocated_bytes(); }
constexpr double kSlowdown = 4;  // instrumented copies
#else
std::size_t LiveHeapBytes() {
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}
constexpr double kSlowdown = 1;
#endif

// Raises this process's limit of open files as far as allowed; the count
// available.
rlim_t RaiseFileLimit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

const char kPage[] = "<!doctype html><title>page</title><p>hello</p>";

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits = {}) {
    Routes routes;
    routes.resources.push_back({"/", "text/html; charset=utf-8", kPage});
    routes.resources.push_back({"/page.css", "text/css; charset=utf-8", "p{color:red}"});
    routes.handlers["/echo"] = [](const Request& r) {
      Response answer;
      answer.content_type = "text/plain; charset=utf-8";
      answer.body = r.path;
      for (const auto& [name, value] : r.query) answer.body += "|" + name + "=" + value;
      return answer;
    };
    routes.handlers["/fails"] = [](const Request&) -> Response {
      throw std::runtime_error("query failed");
    };
    routes.handlers["/slow"] = [this](const Request&) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++slow_started_;
      }
      changed_.notify_all();
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return released_; });
      return Response{200, "text/plain", "slow"};
    };
    routes.event_streams.push_back("/events");
    std::string error;
    Endpoint at;
    server_ = StartHttpServer(at, std::move(routes), limits, &error);
    ASSERT_TRUE(server_) << error;
    port_ = server_->Port();
  }

  void TearDown() override {
    Release();
    server_.reset();
  }

  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  bool WaitSlowStarted(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return slow_started_ >= count; });
  }

  bool WaitOpen(std::size_t count, milliseconds within = milliseconds(5000)) {
    auto end = Clock::now() + within;
    while (server_->OpenConnections() != count && Clock::now() < end)
      std::this_thread::sleep_for(milliseconds(10));
    return server_->OpenConnections() == count;
  }

  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int slow_started_ = 0;
  bool released_ = false;
};

const char* const kFixedHeaders[] = {
    "X-Content-Type-Options: nosniff\r\n",
    "Cache-Control: no-store\r\n",
    "Referrer-Policy: no-referrer\r\n",
    "X-Frame-Options: DENY\r\n",
    "Content-Security-Policy: default-src 'self'; img-src 'self' data:; style-src 'self'; "
    "script-src 'self'; connect-src 'self'; frame-ancestors 'none'\r\n",
};

TEST_F(HttpServerTest, ServesResourcesAndHandlersWithTheFixedHeaders) {
  Start();
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/", 200, kPage},
      {"/page.css", 200, "p{color:red}"},
      {"/echo?name=a%20b+c&empty=&x=1&x=2", 200, "/echo|empty=|name=a b c|x=2"},
      {"/echo?serial=%3Cscript%3E", 200, "/echo|serial=<script>"},
      {"/missing", 404, "404 Not Found\n"},
      {"/fails", 500, "500 Internal Server Error\n"},
  };
  Client client(port_);  // one keep-alive connection for every case
  ASSERT_TRUE(client.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(client.Send(Get(c.target)));
    std::string head, body;
    ASSERT_TRUE(client.ReadAnswer(&head, &body));
    EXPECT_EQ(Status(head), c.status);
    EXPECT_EQ(body, c.body);
    for (const char* header : kFixedHeaders)
      EXPECT_NE(head.find(header), std::string::npos) << header;
  }
}

TEST_F(HttpServerTest, HeadAnswersTheHeadersWithoutTheBody) {
  Start();
  Client client(port_);
  // HEAD then GET on one connection: a body after HEAD would be read as the
  // start of the GET's answer.
  ASSERT_TRUE(client.Send(Get("/", "HEAD") + Get("/echo?q=1", "HEAD") + Get("/page.css")));
  std::string head, body;
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
  std::string first = client.received().substr(0, client.received().find("\r\n\r\n") + 4);
  EXPECT_EQ(Status(first), 200);
  EXPECT_NE(first.find("Content-Length: " + std::to_string(std::strlen(kPage))), std::string::npos);
  ASSERT_TRUE(client.ReadUntil("p{color:red}"));
  const std::string& all = client.received();
  EXPECT_EQ(all.find("<!doctype"), std::string::npos);
  EXPECT_EQ(all.find("/echo|q=1"), std::string::npos);
  // Three answers, three status lines, and the last body right after the
  // last head.
  std::size_t count = 0;
  for (std::size_t at = all.find("HTTP/1.1 200"); at != std::string::npos;
       at = all.find("HTTP/1.1 200", at + 1))
    ++count;
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(all.substr(all.size() - 16), "\r\n\r\np{color:red}");
}

TEST_F(HttpServerTest, RefusesMalformedAndHostileRequests) {
  ServerLimits limits;
  limits.max_header_bytes = 4096;
  Start(limits);
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"POST", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405},
      {"PUT", Get("/", "PUT"), 405},
      {"DELETE", Get("/echo", "DELETE"), 405},
      {"OPTIONS", Get("/", "OPTIONS"), 405},
      {"TRACE", Get("/", "TRACE"), 405},
      {"an unknown method", Get("/", "BREW"), 405},
      {"OPTIONS *", Get("*", "OPTIONS"), 400},
      {"CONNECT", Get("127.0.0.1:22", "CONNECT"), 400},
      {"an absolute URI", Get("http://example.com/"), 400},
      {"an authority", Get("example.com:80"), 400},
      {"a raw ..", Get("/../../etc/passwd"), 404},
      {"an encoded ..", Get("/%2e%2e/%2E%2E/etc/passwd"), 404},
      {"a trailing ..", Get("/page.css/.."), 404},
      {"a . segment", Get("/./page.css"), 404},
      {"an encoded slash", Get("/page.css%2F"), 404},
      {"an encoded slash, lower case", Get("/a%2fb"), 404},
      {"an encoded backslash", Get("/%5Cpage.css"), 404},
      {"a raw backslash", Get("/\\page.css"), 404},
      {"an encoded NUL", Get("/page.css%00.txt"), 404},
      {"a file of the system", Get("/etc/passwd"), 404},
      {"the program's own folder", Get("/proc/self/exe"), 404},
      {"a malformed escape", Get("/%zz"), 400},
      {"a cut escape", Get("/page.css%2"), 400},
      {"a malformed escape in the query", Get("/echo?a=%g0"), 400},
      {"a NUL in the query", Get("/echo?a=%00"), 400},
      {"a body on GET", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"a chunked GET", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"a header without a colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"a space in the target", "GET /a b HTTP/1.1\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"a TLS greeting",
       std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(64, '\x7f') +
           "\r\n\r\n",
       400},
      {"an oversized header", "GET / HTTP/1.1\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       431},
      {"many headers",
       "GET / HTTP/1.1\r\n" +
           [] {
             std::string h;
             for (int i = 0; i < 400; ++i) h += "X-H" + std::to_string(i) + ": value\r\n";
             return h;
           }() +
           "\r\n",
       431},
      {"an oversized target", Get("/" + std::string(6000, 'a')), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port_);
    ASSERT_TRUE(client.ok());
    client.Send(c.request);
    std::string head, body;
    ASSERT_TRUE(client.ReadAnswer(&head, &body));
    EXPECT_EQ(Status(head), c.status);
    for (const char* header : kFixedHeaders)
      EXPECT_NE(head.find(header), std::string::npos) << header;
    if (c.status == 405) {
      EXPECT_NE(head.find("Allow: GET, HEAD\r\n"), std::string::npos);
    }
    // The body never holds a file, only the status.
    EXPECT_EQ(body,
              std::to_string(c.status) + " " + head.substr(13, head.find("\r\n") - 13) + "\n");
    // After a refusal the server is not left reading the rest as a request.
    if (c.status != 404) {
      EXPECT_TRUE(client.ClosedWithin(milliseconds(5000)));
    }
  }
  // And it still serves.
  Client after(port_);
  after.Send(Get("/"));
  std::string head, body;
  ASSERT_TRUE(after.ReadAnswer(&head, &body));
  EXPECT_EQ(body, kPage);
}

// On the loopback, a request naming another host is a web site's page that
// pointed a name of its own at 127.0.0.1: refused, whatever the path.
TEST_F(HttpServerTest, OnTheLoopbackAnswersOnlyLoopbackHostNames) {
  Start();
  const std::string port = std::to_string(port_);
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: LocalHost.\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n", 200},
      {"GET / HTTP/1.0\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: attacker.example:" + port + "\r\n\r\n", 403},
      {"GET /events HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 403},
      {"GET /echo?a=1 HTTP/1.1\r\nHost: 127.0.0.1.attacker.example\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nHost: localhost.attacker.example\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nHost: [::1]x\r\n\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(port_);
    client.Send(c.request);
    std::string head, body;
    ASSERT_TRUE(client.ReadAnswer(&head, &body));
    EXPECT_EQ(Status(head), c.status);
    if (c.status == 200) {
      EXPECT_EQ(body, kPage);
    }
  }
}

TEST_F(HttpServerTest, DropsSlowAndIdleClientsAfterTheirTimeOuts) {
  ServerLimits limits;
  limits.header_timeout = milliseconds(300);
  limits.idle_timeout = milliseconds(400);
  Start(limits);
  struct Case {
    const char* what;
    std::string sent;
    bool answer_first;
  } cases[] = {
      {"nothing sent", "", false},
      {"half a request line", "GET /pa", false},
      {"a header that never ends", "GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"idle after an answer", Get("/"), true},
  };
  std::vector<Client> clients;
  for (const auto& c : cases) {
    clients.emplace_back(port_);
    if (!c.sent.empty()) clients.back().Send(c.sent);
  }
  auto start = Clock::now();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (cases[i].answer_first) {
      std::string head, body;
      ASSERT_TRUE(clients[i].ReadAnswer(&head, &body));
      EXPECT_EQ(Status(head), 200);
    }
    EXPECT_TRUE(clients[i].ClosedWithin(milliseconds(5000)));
  }
  // Dropped by the time-outs, not at once.
  EXPECT_GE(Clock::now() - start, milliseconds(250));
  EXPECT_TRUE(WaitOpen(0));
}

TEST_F(HttpServerTest, AThousandIdleConnectionsDoNotLockOutAPage) {
  ServerLimits limits;
  limits.max_connections = 256;
  Start(limits);
  const rlim_t files = RaiseFileLimit(2200);
  // The server's and the client's ends both live in this process.
  const std::size_t idle = std::min<std::size_t>(1000, (files - 100) / 2);
  ASSERT_GE(idle, 300u) << "too few open files allowed: " << files;
  std::vector<Client> clients;
  clients.reserve(idle);
  for (std::size_t i = 0; i < idle; ++i) {
    clients.emplace_back(port_);
    ASSERT_TRUE(clients.back().ok()) << i;
    if (i % 3 == 1) clients.back().Send("GET / HTTP/1.1\r\n");  // a slow header
    if (i % 3 == 2) clients.back().Send(Get("/"));              // then idle keep-alive
  }
  auto start = Clock::now();
  Client browser(port_);
  ASSERT_TRUE(browser.Send(Get("/")));
  std::string head, body;
  ASSERT_TRUE(browser.ReadAnswer(&head, &body));
  EXPECT_EQ(Status(head), 200);
  EXPECT_EQ(body, kPage);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_LE(server_->OpenConnections(), limits.max_connections);
}

TEST_F(HttpServerTest, ANewcomerEvictsTheLongestWaitingConnection) {
  ServerLimits limits;
  limits.max_connections = 3;
  Start(limits);
  Client oldest(port_);
  ASSERT_TRUE(WaitOpen(1));
  Client middle(port_);
  middle.Send(Get("/"));
  std::string head, body;
  ASSERT_TRUE(middle.ReadAnswer(&head, &body));  // idle keep-alive from now
  Client youngest(port_);
  ASSERT_TRUE(WaitOpen(3));
  Client newcomer(port_);
  newcomer.Send(Get("/"));
  ASSERT_TRUE(newcomer.ReadAnswer(&head, &body));
  EXPECT_EQ(Status(head), 200);
  EXPECT_TRUE(oldest.ClosedWithin(milliseconds(5000)));
  // The middle one waits longer than the youngest: it goes next.
  Client second(port_);
  second.Send(Get("/"));
  ASSERT_TRUE(second.ReadAnswer(&head, &body));
  EXPECT_TRUE(middle.ClosedWithin(milliseconds(5000)));
  EXPECT_FALSE(youngest.ClosedWithin(milliseconds(200)));
}

TEST_F(HttpServerTest, ANewcomerIsAnswered503WhenEveryConnectionIsBusy) {
  ServerLimits limits;
  limits.max_connections = 2;
  Start(limits);
  Client a(port_), b(port_);
  a.Send(Get("/events"));
  b.Send(Get("/slow"));
  ASSERT_TRUE(a.ReadUntil("retry: 1000"));
  ASSERT_TRUE(WaitSlowStarted(1));
  Client newcomer(port_);
  newcomer.Send(Get("/"));
  std::string head, body;
  ASSERT_TRUE(newcomer.ReadAnswer(&head, &body));
  EXPECT_EQ(Status(head), 503);
  EXPECT_TRUE(newcomer.ClosedWithin(milliseconds(5000)));
  // The busy ones carry on.
  Release();
  ASSERT_TRUE(b.ReadAnswer(&head, &body));
  EXPECT_EQ(body, "slow");
  server_->Publish("/events", "{\"n\":1}");
  EXPECT_TRUE(a.ReadUntil("data: {\"n\":1}\n\n"));
}

TEST_F(HttpServerTest, AFullHandlerQueueAnswers503) {
  ServerLimits limits;
  limits.handler_threads = 1;
  limits.handler_queue = 1;
  Start(limits);
  Client running(port_), queued(port_), refused(port_);
  running.Send(Get("/slow"));
  ASSERT_TRUE(WaitSlowStarted(1));
  queued.Send(Get("/slow"));
  std::this_thread::sleep_for(milliseconds(200));  // let it reach the queue
  refused.Send(Get("/slow"));
  std::string head, body;
  ASSERT_TRUE(refused.ReadAnswer(&head, &body));
  EXPECT_EQ(Status(head), 503);
  EXPECT_NE(head.find("Retry-After: "), std::string::npos);
  // Resources and streams do not wait for the pool.
  Client page(port_);
  page.Send(Get("/"));
  ASSERT_TRUE(page.ReadAnswer(&head, &body));
  EXPECT_EQ(Status(head), 200);
  Release();
  for (Client* c : {&running, &queued}) {
    ASSERT_TRUE(c->ReadAnswer(&head, &body));
    EXPECT_EQ(Status(head), 200);
    EXPECT_EQ(body, "slow");
  }
}

TEST_F(HttpServerTest, AnEventStreamSendsTheNewestStateThenCommentsThenItsEnd) {
  ServerLimits limits;
  limits.stream_comment = milliseconds(100);
  Start(limits);
  server_->Publish("/events", "{\"n\":0}");
  server_->Publish("/events", "{\"n\":1}");
  server_->Publish("/elsewhere", "ignored");  // not a stream: nothing happens
  Client watcher(port_);
  watcher.Send(Get("/events"));
  ASSERT_TRUE(watcher.ReadUntil("data: {\"n\":1}\n\n"));
  const std::string& in = watcher.received();
  std::string head = in.substr(0, in.find("\r\n\r\n") + 4);
  EXPECT_EQ(Status(head), 200);
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  for (const char* header : kFixedHeaders)
    EXPECT_NE(head.find(header), std::string::npos) << header;
  // The retry line first, then the newest message only.
  EXPECT_EQ(in.substr(head.size()), "retry: 1000\n\ndata: {\"n\":1}\n\n");
  watcher.Clear();
  // Quiet: comment lines.
  ASSERT_TRUE(watcher.ReadUntil(":"));
  EXPECT_EQ(watcher.received()[0], ':');
  watcher.Clear();
  // A message of several lines stays one message.
  server_->Publish("/events", "{\"a\":1,\r\n\"b\":2}");
  ASSERT_TRUE(watcher.ReadUntil("data: {\"a\":1,\ndata: \"b\":2}\n\n"));
  server_->EndStreams();
  ASSERT_TRUE(watcher.ReadUntil("event: end\ndata: end\n\n"));
  EXPECT_TRUE(watcher.ClosedWithin(milliseconds(5000)));
  // A watcher coming after the end hears the newest state and the end.
  Client late(port_);
  late.Send(Get("/events"));
  EXPECT_TRUE(late.ReadUntil("event: end\n"));
  EXPECT_TRUE(late.ClosedWithin(milliseconds(5000)));
}

TEST_F(HttpServerTest, AWatcherThatReadsSlowlySkipsToTheNewestMessage) {
  ServerLimits limits;
  limits.write_timeout = milliseconds(10000);
  Start(limits);
  Client watcher(port_, 4096);
  watcher.Send(Get("/events"));
  ASSERT_TRUE(watcher.ReadUntil("retry: 1000\n\n"));
  const std::string filler(16 * 1024, 'x');
  const int count = 2000;
  for (int i = 1; i <= count; ++i)
    server_->Publish("/events", "{\"n\":" + std::to_string(i) + ",\"f\":\"" + filler + "\"}");
  const std::string last = "{\"n\":" + std::to_string(count) + ",";
  ASSERT_TRUE(watcher.ReadUntil("data: " + last, milliseconds(10000)));
  std::size_t messages = 0;
  for (std::size_t at = watcher.received().find("data: "); at != std::string::npos;
       at = watcher.received().find("data: ", at + 1))
    ++messages;
  EXPECT_LT(messages, static_cast<std::size_t>(count) / 2);
}

TEST_F(HttpServerTest, AWatcherThatNeverReadsNeitherSlowsPublishNorGrowsMemoryAndIsDropped) {
  // A Publish that waited on a watcher would wait out the write time-out.
  ServerLimits limits;
  limits.write_timeout = milliseconds(3000);
  Start(limits);
  std::vector<Client> watchers;
  for (int i = 0; i < 3; ++i) {
    watchers.emplace_back(port_, 4096);
    watchers.back().Send(Get("/events"));
  }
  ASSERT_TRUE(WaitOpen(3));
  std::this_thread::sleep_for(milliseconds(100));  // the streams' heads are out
  const std::string filler(16 * 1024, 'x');
  const std::size_t before = LiveHeapBytes();
  const int count = 1000;  // about 16 MB published in all
  timespec cpu_start{}, cpu_end{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) server_->Publish("/events", filler);
  auto spent = Clock::now() - start;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
  const std::size_t after = LiveHeapBytes();
  const double cpu = static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) +
                     static_cast<double>(cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e9;
  EXPECT_LT(cpu, 1.0 * kSlowdown);
  EXPECT_LT(spent, limits.write_timeout);
  // The server holds the newest message, not the ones the watchers missed.
  EXPECT_LT(after, before + 4 * 1024 * 1024) << "grew by " << (after - before) / 1024 << " KiB";
  // The stalled writes time out and the watchers are dropped. Publishing
  // goes on meanwhile: on a busy machine the server's thread may have written
  // only the newest message while the loop above ran, and that fits in the
  // socket's buffers, so no write of it would stall.
  const auto deadline = Clock::now() + limits.write_timeout + milliseconds(10000);
  while (server_->OpenConnections() > 0 && Clock::now() < deadline) {
    server_->Publish("/events", filler);
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(server_->OpenConnections(), 0u);
  for (auto& w : watchers) EXPECT_TRUE(w.ClosedWithin(milliseconds(5000)));
}

// Publishers on several threads while watchers come and go: every watcher
// still hears a whole message, and the server carries on.
TEST_F(HttpServerTest, WatchersComingAndGoingWhilePublishersRun) {
  ServerLimits limits;
  limits.handler_threads = 2;
  Start(limits);
  std::atomic<bool> stop{false};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 3; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        server_->Publish("/events", "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) +
                                        ",\"pad\":\"" + std::string(512, 'p') + "\"}");
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  int heard = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<Client> watchers;
    for (int w = 0; w < 5; ++w) {
      watchers.emplace_back(port_);
      watchers.back().Send(Get("/events"));
    }
    for (auto& w : watchers) {
      if (w.ReadUntil("\"}\n\n", milliseconds(5000))) ++heard;
    }
    // They leave with the round, most in the middle of a message.
  }
  stop = true;
  for (auto& t : publishers) t.join();
  EXPECT_EQ(heard, 40 * 5);
  server_->EndStreams();
  Client after(port_);
  after.Send(Get("/"));
  std::string head, body;
  ASSERT_TRUE(after.ReadAnswer(&head, &body));
  EXPECT_EQ(body, kPage);
  EXPECT_TRUE(WaitOpen(1));  // the watchers are all gone
}

TEST_F(HttpServerTest, StoppingClosesEveryConnection) {
  Start();
  server_->Publish("/events", "{}");
  Client watcher(port_), idle(port_), half(port_), answered(port_);
  watcher.Send(Get("/events"));
  half.Send("GET / HTTP/1.1\r\nHost:");
  answered.Send(Get("/"));
  std::string head, body;
  ASSERT_TRUE(answered.ReadAnswer(&head, &body));
  ASSERT_TRUE(watcher.ReadUntil("data: {}\n\n"));
  ASSERT_TRUE(WaitOpen(4));
  server_.reset();
  for (Client* c : {&watcher, &idle, &half, &answered})
    EXPECT_TRUE(c->ClosedWithin(milliseconds(5000)));
  // Nothing listens any more.
  EXPECT_FALSE(Client(port_).ok());
}

// The station starts slot processes while the page is served: none of them
// may inherit the listening socket or a browser's connection.
TEST_F(HttpServerTest, ItsSocketsAreNotInheritedByPrograms) {
  Start();
  Client client(port_);
  client.Send(Get("/"));
  std::string head, body;
  ASSERT_TRUE(client.ReadAnswer(&head, &body));
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    const int fd = std::stoi(entry.path().filename().string());
    if (ec || target.rfind("socket:", 0) != 0 || fd == client.fd()) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " " << target;
  }
  EXPECT_GE(sockets, 2);  // the listening socket and the client's peer
}

TEST(ParseEndpoint, TakesAnAddressAndAPort) {
  struct Case {
    std::string text;
    bool ok;
    std::string address;
    std::uint16_t port;
  } cases[] = {
      {"8080", true, "127.0.0.1", 8080},
      {"0.0.0.0:80", true, "0.0.0.0", 80},
      {"192.168.1.7:65535", true, "192.168.1.7", 65535},
      {"[::1]:8080", true, "::1", 8080},
      {"[::]:1", true, "::", 1},
      {"localhost:8080", true, "127.0.0.1", 8080},
      {"0", false, "", 0},
      {"65536", false, "", 0},
      {"99999999999999999999", false, "", 0},
      {"-1", false, "", 0},
      {"80a", false, "", 0},
      {"", false, "", 0},
      {":8080", false, "", 0},
      {"1.2.3.4:", false, "", 0},
      {"::1:8080", false, "", 0},
      {"[::1]8080", false, "", 0},
      {"[::1", false, "", 0},
      {"example.com:8080", false, "", 0},
      {"256.1.1.1:80", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Endpoint e;
    std::string error;
    EXPECT_EQ(ParseEndpoint(c.text, &e, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(e.address, c.address);
      EXPECT_EQ(e.port, c.port);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(StartHttpServer, SaysWhyItCannotListen) {
  std::string error;
  auto first = StartHttpServer(Endpoint{}, Routes{}, ServerLimits{}, &error);
  ASSERT_TRUE(first) << error;
  Endpoint taken{"127.0.0.1", first->Port()};
  EXPECT_FALSE(StartHttpServer(taken, Routes{}, ServerLimits{}, &error));
  EXPECT_EQ(error.rfind("127.0.0.1:" + std::to_string(first->Port()) + ": ", 0), 0u) << error;
  Endpoint foreign{"203.0.113.9", 0};  // an address this machine does not have
  EXPECT_FALSE(StartHttpServer(foreign, Routes{}, ServerLimits{}, &error));
  EXPECT_NE(error.find("203.0.113.9"), std::string::npos) << error;
}

}  // namespace
}  // namespace krt::web
