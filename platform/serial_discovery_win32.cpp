// Serial device discovery on Windows: there is no sysfs to walk, and Windows
// gives its ports their COM numbers itself, so nothing is discovered and the
// ports are the COM names the system knows.
#include "platform/serial_discovery.h"

namespace krt {
namespace {

std::string g_root;

}  // namespace

std::vector<SerialDeviceInfo> DiscoverSerialDevices(const std::string& root) {
  (void)root;
  return {};
}

void SetDiscoveryRoot(const std::string& root) { g_root = root; }
const std::string& DiscoveryRoot() { return g_root; }

}  // namespace krt
