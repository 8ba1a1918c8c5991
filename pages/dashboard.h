// The records dashboard: every station's records, read only, as a page in the
// browser. Its JSON answers (all GET, none changes anything):
//
//   /api/yield?days=N&end=DAY&station=S    per local day and station, oldest
//                                          first: probes, passed, failed,
//                                          interrupted, skipped, first-pass yield
//   /api/latest?limit=N&station=S          the newest probes, newest first
//   /api/probe?serial=TEXT                 one serial number's whole history;
//                                          TEXT takes \xNN and \\ escapes
//   /api/causes?days=N&end=DAY&station=S&limit=N
//                                          failure causes ranked: count, last seen
//
// Every parameter may be left out (days 14, end today, limit 25 and 10); an
// unknown parameter or a malformed value is answered 400, a store that fails
// 503, each with {"error": "..."}. Serial numbers go out as their escaped text
// (platform/byte_escape.h), every text as JSON with '<' and '>' escaped too.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "link/result_code.h"
#include "records/records_store.h"
#include "web/http_server.h"

namespace krt {

namespace rc {
inline constexpr ResultCode kDashboardCannotListen =
    -7501;  // the page's address is taken or refused
}  // namespace rc

namespace pages {

// Opens the store the dashboard reads (for reading only); called again after
// a shared database went away.
using StoreOpener =
    std::function<ResultCode(std::unique_ptr<records::RecordsStore>& store, std::string& error)>;

// The store behind the handlers. The server answers on more than one thread,
// and a store is one database connection that is not safe to share, so every
// answer holds one mutex while it reads: the answers are short (well under a
// second over a million records) and the pool small, so a connection a thread
// would buy little and cost a connection and its lifetime per thread.
class DashboardStore {
 public:
  DashboardStore(std::unique_ptr<records::RecordsStore> store, StoreOpener reopen);

  // Runs `read` on the store, opening it again first when it was lost.
  // kStoreUnreachable (with *error) while it cannot be opened.
  ResultCode Read(const std::function<ResultCode(records::RecordsStore&)>& read,
                  std::string* error);

 private:
  std::mutex mutex_;
  std::unique_ptr<records::RecordsStore> store_;
  StoreOpener reopen_;
};

// The answer to one API request (tests call it directly; the server through
// DashboardRoutes). `today` is the local day the windows end on by default.
web::Response DashboardAnswer(DashboardStore& store, const web::Request& request,
                              const std::string& today);

// The page's files and its API, for web::StartHttpServer.
web::Routes DashboardRoutes(std::shared_ptr<DashboardStore> store);

// Opens the records at `location` for reading only and serves the dashboard
// at `endpoint` until the interrupt flag (link/interrupt.h) is set. `listening`
// is called once with the page's address ("http://127.0.0.1:8080/") when it
// is served. kOk when ended by the interrupt; the store's codes when it
// cannot be opened (kStoreBadLocation for a malformed location);
// kDashboardCannotListen when the address cannot be listened on.
ResultCode ServeDashboard(const std::string& location, const web::Endpoint& endpoint,
                          const std::function<void(const std::string& address)>& listening,
                          std::string* error);

// The page's address as a browser takes it ("http://[::1]:8080/").
std::string PageAddress(const web::Endpoint& endpoint, std::uint16_t port);

// True for 127.0.0.0/8, ::1 and "localhost": only this machine can read the
// page.
bool IsLoopbackAddress(const std::string& address);

}  // namespace pages
}  // namespace krt
