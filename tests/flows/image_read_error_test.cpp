// An update image whose read fails halfway, as on a failing disk or a network
// share that goes away: the Update fails before anything is erased, and the
// probe keeps its working firmware.
//
// This test program is linked with -Wl,--wrap=read: every read(2) of the
// code linked into it passes through __wrap_read below, which reads on
// unchanged until a test names a file whose reads are to fail.
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "firmware/update_command.h"
#include "tests/flows/flow_fixture.h"

extern "C" ssize_t __real_read(int fd, void* buffer, size_t size);

namespace {

std::atomic<bool> g_armed{false};
std::mutex g_mu;
std::string g_path;                        // the file whose reads fail
std::uint64_t g_after = 0;                 // after this many of its bytes
std::map<int, std::uint64_t> g_delivered;  // per descriptor of that file

bool IsTheFile(int fd) {
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  return std::string(link, static_cast<std::size_t>(n)) == g_path;
}

}  // namespace

extern "C" ssize_t __wrap_read(int fd, void* buffer, size_t size) {
  if (!g_armed.load() || !IsTheFile(fd)) return __real_read(fd, buffer, size);
  std::uint64_t done = 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    done = g_delivered[fd];
  }
  if (done >= g_after) {
    errno = EIO;
    return -1;
  }
  const std::uint64_t room = g_after - done;
  const ssize_t n = __real_read(fd, buffer, room < size ? static_cast<size_t>(room) : size);
  if (n > 0) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_delivered[fd] += static_cast<std::uint64_t>(n);
  }
  return n;
}

namespace krt::test {
namespace {

// Reads of `path` (its absolute path) deliver `after` bytes, then fail,
// until the object goes.
class FailingReads {
 public:
  FailingReads(const std::string& path, std::uint64_t after) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_path = std::filesystem::canonical(path).string();
    g_after = after;
    g_delivered.clear();
    g_armed = true;
  }
  ~FailingReads() { g_armed = false; }
  FailingReads(const FailingReads&) = delete;
  FailingReads& operator=(const FailingReads&) = delete;
};

class ImageReadErrorTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    StartSim(ProbeBehindImages());
  }
};

TEST_F(ImageReadErrorTest, AFirmwareImageWhoseReadFailsHalfwayErasesNothing) {
  const std::string images = CopyImages(Images());
  const std::string image = images + "/K70COPFW.102";
  const std::string text = ReadFile(image);
  ASSERT_GT(text.size(), 1000u);
  UseImages(images);
  OpenAndConnect();
  const sim::Bytes before = sim_->Flash(0x01040000, 0xC0000);
  sim_->ClearLog();
  ui_.events.clear();
  {
    // Halfway, inside a line.
    FailingReads failing(image, text.size() / 2);
    UpdateCommand(ui_, state_);
  }
  EXPECT_THAT(ui_.Boxes(), ::testing::ElementsAre("Tovlane/none: Firmware update failed!"));
  EXPECT_EQ(ui_.status, "Updating firmware and logic failed!");
  for (int code : {103, 104}) EXPECT_EQ(CountRequests(code), 0) << code;
  EXPECT_EQ(sim_->Flash(0x01040000, 0xC0000), before);

  // Read in full, the same image is programmed.
  ui_.events.clear();
  EXPECT_EQ(UpdateCommand(ui_, state_), Outcome::kPassed);
  const sim::Bytes expected = ExpectedFirmware(Images());
  EXPECT_EQ(sim_->Flash(0x01040000, expected.size()), expected);
}

}  // namespace
}  // namespace krt::test
