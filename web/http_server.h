// A small read-only HTTP/1.1 server for the station's page and the records
// dashboard: fixed resources served from memory, computed answers (JSON) and
// event streams (Server-Sent Events). One thread runs every connection
// (Boost.Asio), so a thousand idle connections cost memory, not threads; the
// computed answers run on a small pool of their own, with a bounded queue, so
// a slow query never holds up the event streams.
//
// Only GET and HEAD are answered (anything else: 405); only the paths given
// are served (no file system behind it); headers are bounded in size, the
// open connections in number, and slow clients are dropped after a time-out.
// An event stream keeps only the newest message for each watcher: a watcher
// that reads slowly skips the messages it missed, so a browser that never
// reads costs one pending message and is dropped when its write times out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace krt::web {

struct Request {
  std::string path;                          // decoded, without the query
  std::map<std::string, std::string> query;  // decoded; a name given twice keeps the last
};

struct Response {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
};

// A resource of the page, held in memory: "/", "/station.css", ...
struct Resource {
  std::string path;
  std::string content_type;
  std::string body;
};

// Runs on one of the server's handler threads; must be thread-safe.
using Handler = std::function<Response(const Request&)>;

struct Routes {
  std::vector<Resource> resources;
  std::map<std::string, Handler> handlers;  // by exact path
  std::vector<std::string> event_streams;   // paths of the event streams
};

struct ServerLimits {
  std::size_t max_connections = 256;                // beyond: the newest is answered 503 and closed
  std::size_t max_header_bytes = 8192;              // request line and headers; beyond: 431
  std::chrono::milliseconds header_timeout{10000};  // a request's header must arrive within
  std::chrono::milliseconds idle_timeout{30000};    // a keep-alive connection between requests
  std::chrono::milliseconds write_timeout{10000};   // a watcher that does not read
  std::chrono::milliseconds stream_comment{15000};  // a comment line on an idle event stream
  std::size_t handler_threads = 2;
  std::size_t handler_queue = 64;  // computed answers waiting; beyond: 503
};

struct Endpoint {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port (tests)
};

// "[ADDRESS:]PORT" as the user gives it ("8080", "0.0.0.0:8080", "[::1]:8080";
// "localhost" is 127.0.0.1). The address must be an IP address.
// False, with why in *error, for a malformed text or a port outside 1..65535.
bool ParseEndpoint(const std::string& text, Endpoint* endpoint, std::string* error);

class HttpServer {
 public:
  virtual ~HttpServer() = default;  // stops the server, closes every connection

  // The port listened on (the one picked when 0 was asked for).
  virtual std::uint16_t Port() const = 0;

  // Sends data as the next message of the event stream at path to every
  // watcher, and to each new watcher as its first. Thread-safe, never blocks
  // on a watcher. Each message is a whole state (JSON on one line; a line
  // break would split it into several "data:" lines of one message). A
  // watcher hears "retry: 1000" first, then the newest message; a path that
  // is not an event stream of the routes is ignored.
  virtual void Publish(const std::string& path, const std::string& data) = 0;

  // Sends every watcher of every stream a final "event: end" message (with
  // "data: end", so that a browser's EventSource dispatches it), then closes
  // the streams (the station has stopped); a watcher coming later hears the
  // newest message and the end. Thread-safe.
  virtual void EndStreams() = 0;

  // Connections open now (tests, benchmarks).
  virtual std::size_t OpenConnections() const = 0;
};

// Listens on endpoint and serves routes until the returned server is
// destroyed. Null, with why in *error ("127.0.0.1:8080: address in use"), when
// it cannot listen.
std::unique_ptr<HttpServer> StartHttpServer(const Endpoint& endpoint, Routes routes,
                                            const ServerLimits& limits, std::string* error);

}  // namespace krt::web
