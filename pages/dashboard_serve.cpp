// The dashboard's run loop: the store opened for reading, the server
// started, and a wait for Ctrl-C.
#include <chrono>
#include <thread>

#include "link/interrupt.h"
#include "pages/dashboard.h"

namespace krt::pages {

std::string PageAddress(const web::Endpoint& endpoint, std::uint16_t port) {
  const bool v6 = endpoint.address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + endpoint.address + "]" : endpoint.address) + ":" +
         std::to_string(port) + "/";
}

// Matches any text starting "127." and exactly "::1" or "localhost"; no name lookup is done, so
// every other text gives false.
bool IsLoopbackAddress(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1" || address == "localhost";
}

ResultCode ServeDashboard(const std::string& location, const web::Endpoint& endpoint,
                          const std::function<void(const std::string& address)>& listening,
                          std::string* error) {
  records::OpenOptions options;
  options.read_only = true;
  // DashboardStore keeps this as its reopen function, so a later reopen uses the same location and
  // read-only options as the first open.
  StoreOpener open = [location, options](std::unique_ptr<records::RecordsStore>& store,
                                         std::string& why) {
    return records::OpenRecordsStore(location, options, store, why);
  };
  std::unique_ptr<records::RecordsStore> first;
  if (const ResultCode r = open(first, *error); r != rc::kOk) return r;
  auto store = std::make_shared<DashboardStore>(std::move(first), open);
  std::unique_ptr<web::HttpServer> server =
      web::StartHttpServer(endpoint, DashboardRoutes(store), web::ServerLimits{}, error);
  if (server == nullptr) return rc::kDashboardCannotListen;
  // The port is read back from the started server, not taken from the endpoint.
  if (listening) listening(PageAddress(endpoint, server->Port()));
  while (!InterruptRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Reached once the interrupt flag is seen, polled every 100 ms; returning destroys the server,
  // whose routes share the store.
  return rc::kOk;
}

}  // namespace krt::pages
