// A slot's quick look for a loader and the link taking the poll's port over:
// a silent line costs one bounded cycle over every rate, a loader at any
// rate is found at it, and the adopted link moves it to the station's rate.
#include <gtest/gtest.h>

#include <chrono>

#include "link/link.h"
#include "loader/loader.h"
#include "sim/fault.h"
#include "sim/simulator.h"

namespace krt {
namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SlotPollTest, ALoaderAtAnyRateIsFoundThereAndMovedToTheWantedRate) {
  for (const std::uint32_t start_rate : {9600u, 38400u, 115200u}) {
    sim::SimulatorOptions o;
    o.rate = start_rate;
    o.model.serial_number = "K7000042";
    sim::Simulator sim(o);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    SerialPort port;
    ASSERT_EQ(OpenPort(port, sim.DevicePath()), rc::kOk);
    std::uint32_t rate = 0;
    ASSERT_EQ(PollForLoader(port, 40, 100, rate), LoaderPoll::kAnswered) << start_rate;
    EXPECT_EQ(rate, start_rate);

    ASSERT_EQ(LinkAdopt(port, 57600), rc::kOk) << start_rate;
    EXPECT_FALSE(port.device) << "the link owns the port now";
    EXPECT_EQ(sim.ListeningRate(), 57600u);
    VersionNumber loader = 0, firmware = 0, logic = 0;
    std::string serial;
    ASSERT_EQ(IdentifyLoader(loader, firmware, logic, serial), rc::kOk);
    EXPECT_EQ(serial, "K7000042");
    LinkClose();
  }
}

TEST(SlotPollTest, ASilentLineCostsOneBoundedCycleAndAGoneDeviceIsSaid) {
  sim::SimulatorOptions o;
  std::string error;
  o.faults.push_back(*sim::ParseFault("silent:code=probe", &error));
  sim::Simulator sim(o);
  ASSERT_TRUE(sim.Start(&error)) << error;
  SerialPort port;
  ASSERT_EQ(OpenPort(port, sim.DevicePath()), rc::kOk);
  std::uint32_t rate = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PollForLoader(port, 40, 100, rate), LoaderPoll::kSilent);
  // Five rates of 140 ms: under a second with room for a busy machine's
  // scheduling (the bound is the slot's promise, not a speed figure).
  EXPECT_LT(SecondsSince(start), 2.0);
  EXPECT_EQ(rate, 0u);

  ClosePort(port);

  // An adapter pulled: the line hangs up at the first speed probe.
  sim::SimulatorOptions pulled;
  pulled.faults.push_back(*sim::ParseFault("hangup:code=probe", &error));
  sim::Simulator gone(pulled);
  ASSERT_TRUE(gone.Start(&error)) << error;
  ASSERT_EQ(OpenPort(port, gone.DevicePath()), rc::kOk);
  EXPECT_EQ(PollForLoader(port, 40, 100, rate), LoaderPoll::kDeviceGone);
  ClosePort(port);
}

// A device that goes between two looks (an adapter pulled while its slot
// waits): the driver hangs the terminal up, which then refuses every rate.
// The next look must say the device has gone, so that the slot lets go of
// it; taken for a silent line, the dead device would be held open for ever.
TEST(SlotPollTest, ADeviceThatWentBetweenTwoLooksIsSaidGone) {
  sim::SimulatorOptions o;
  std::string error;
  o.faults.push_back(*sim::ParseFault("silent:code=probe", &error));
  sim::Simulator sim(o);
  ASSERT_TRUE(sim.Start(&error)) << error;
  SerialPort port;
  ASSERT_EQ(OpenPort(port, sim.DevicePath()), rc::kOk);
  std::uint32_t rate = 0;
  ASSERT_EQ(PollForLoader(port, 10, 50, rate), LoaderPoll::kSilent);

  sim.Stop();  // the other side closes: this side is hung up
  EXPECT_EQ(PollForLoader(port, 10, 50, rate), LoaderPoll::kDeviceGone);
  EXPECT_EQ(SetBitRate(port, 9600), rc::kPortOpenFailed) << "the hung-up terminal refuses rates";
  ClosePort(port);
}

}  // namespace
}  // namespace krt
