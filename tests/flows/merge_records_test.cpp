// Firmware programming with merged writes (krt700 update --merge-records):
// the flash it leaves, which records it merges, the fallback when the loader
// refuses a long write, the read-back of the first one, and the record-by-record
// wire without the option, byte for byte.
#include <cstdio>
#include <string>
#include <vector>

#include "firmware/firmware_flashing.h"
#include "firmware/update_command.h"
#include "firmware/verify_image.h"
#include "link/frame_codec.h"
#include "link/transact.h"
#include "sim/probe_model.h"
#include "tests/flows/flow_fixture.h"
#include "tests/support/fake_loader.h"

namespace krt::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::Not;

constexpr char kRefused[] =
    "Firmware: the loader refused a write of 1024 bytes; going on record by record";
constexpr char kCanaryDiffers[] =
    "Firmware: a write of 1024 bytes did not read back as written; erasing again and going "
    "record by record";
constexpr std::size_t kFirmwareArea = 0xC0000;

// The byte every crafted record holds at `address`: records that overlap
// agree, and the first four bytes stay erased for the signature.
std::uint8_t PatternAt(std::uint32_t address) {
  const std::uint32_t offset = address - 0x01040000;
  return offset < 4 ? 0xFF : static_cast<std::uint8_t>(offset * 7 + (offset >> 8) + 1);
}

std::string Record(std::uint32_t address, std::size_t length) {
  std::vector<std::uint8_t> data;
  for (std::size_t i = 0; i < length; ++i) {
    data.push_back(PatternAt(address + static_cast<std::uint32_t>(i)));
  }
  return S3(address, data);
}

// Records that continue each other (odd lengths among them), one that
// overlaps, a run followed by records that go backwards, a gap, a record
// across the end of a sector and a run in the next sector.
std::string JumbledImage() {
  return "S00F000068656C6C6F202020202000003C\r\n" + Record(0x01040000, 16) +
         Record(0x01040010, 13) + Record(0x0104001D, 16) + Record(0x01040020, 16) +
         Record(0x01040100, 16) + Record(0x01040110, 16) + Record(0x010400C0, 16) +
         Record(0x010400D0, 16) + Record(0x01040200, 16) + Record(0x0107FFF8, 16) +
         Record(0x01080008, 16) + Record(0x01080018, 16) + "S70501040000B5\r\n";
}

// 16 KiB of firmware: 1024 records of 16 bytes, 16 merged writes of 1024.
const std::string& LargerImages() {
  ImageSet set;
  set.firmware_size = 16384;
  return Images(set);
}

FlashWriteOptions Merged(std::uint16_t n = kDefaultMergedWrite) { return FlashWriteOptions{n}; }

// The address and data length of a program request's payload.
struct ProgramRequest {
  std::uint32_t address = 0;
  std::uint16_t length = 0;
};
ProgramRequest ProgramRequestOf(const sim::Bytes& payload) {
  ProgramRequest r;
  GetU16(payload.data(), GetU32(payload.data(), 1, r.address), r.length);
  return r;
}

class MergeRecordsTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    StartSim(ProbeBehindImages());
  }

  // The program requests the model carried out, in order.
  std::vector<ProgramRequest> ProgramRequests() const {
    std::vector<ProgramRequest> out;
    for (const auto& r : sim_->Requests()) {
      if (r.code == 104) out.push_back(ProgramRequestOf(r.payload));
    }
    return out;
  }
  std::string Describe(const std::vector<ProgramRequest>& requests) const {
    std::string out;
    char item[32];
    for (const ProgramRequest& r : requests) {
      std::snprintf(item, sizeof item, "%s%X+%u", out.empty() ? "" : " ", r.address, r.length);
      out += item;
    }
    return out;
  }
  int CountStatus(const std::string& text) const {
    int n = 0;
    for (const std::string& s : ui_.Statuses()) n += s == text;
    return n;
  }
};

// The same image, record by record and merged, leaves the same firmware area,
// and merged writes only where records continue each other.
TEST_F(MergeRecordsTest, MergedAndRecordByRecordLeaveTheSameFlash) {
  const std::string jumbled = CopyImages(Images());
  WriteFile(jumbled + "/K70COPFW.102", JumbledImage());
  struct Case {
    std::string images;
    const char* merged_requests;  // "" to leave unchecked
  } cases[] = {
      {LargerImages(), ""},
      {jumbled,
       "1040000+48 1040020+16 1040100+32 10400C0+16 10400D0+16 1040200+16 107FFF8+16 1080008+32 "
       "1040000+4"},
  };
  OpenAndConnect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.images);
    UseImages(c.images);
    sim_->ClearLog();
    ASSERT_EQ(ProgramFirmwareImage(102, ui_), rc::kOk);
    const sim::Bytes by_record = sim_->Flash(0x01040000, kFirmwareArea);
    const std::size_t records = ProgramRequests().size() - 1;

    sim_->ClearLog();
    ui_.events.clear();
    ASSERT_EQ(ProgramFirmwareImage(102, ui_, Merged()), rc::kOk);
    EXPECT_EQ(sim_->Flash(0x01040000, kFirmwareArea), by_record);
    EXPECT_EQ(ui_.status, "Firmware: Programming Flash ... passed!");
    EXPECT_THAT(ui_.Statuses(), Contains("Firmware: Programming Flash ... ( 100% )"));
    EXPECT_EQ(CountStatus(kRefused), 0);

    const std::vector<ProgramRequest> requests = ProgramRequests();
    if (*c.merged_requests != '\0') {
      EXPECT_EQ(Describe(requests), c.merged_requests);
    }
    EXPECT_LT(requests.size(), records + 1);
    for (const ProgramRequest& r : requests) EXPECT_LE(r.length, kDefaultMergedWrite);
    // The first merged write, and only it, was read back.
    EXPECT_EQ(CountRequests(101), 1);
    std::uint32_t first_difference = 0;
    EXPECT_EQ(VerifyFirmwareImage(102, first_difference), rc::kOk);
  }
  // The fixture's firmware exactly, in 16 writes of 1024 bytes and the signature.
  UseImages(LargerImages());
  sim_->ClearLog();
  ASSERT_EQ(ProgramFirmwareImage(102, ui_, Merged()), rc::kOk);
  const sim::Bytes expected = ExpectedFirmware(LargerImages());
  EXPECT_EQ(sim_->Flash(0x01040000, expected.size()), expected);
  EXPECT_EQ(ProgramRequests().size(), 17u);
}

// A loader that does not take long writes: said once, then that write's
// records and all later ones go record by record, and the image arrives whole.
struct RefusalCase {
  const char* name;
  const char* fault;
};

class MergeFallbackTest : public MergeRecordsTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MergeFallbackTest, GoesOnRecordByRecordAfterARefusedLongWrite) {
  UseImages(LargerImages());
  OpenAndConnect();
  sim_->SetFaults({Fault(GetParam().fault)});
  ASSERT_EQ(ProgramFirmwareImage(102, ui_, Merged()), rc::kOk);
  EXPECT_EQ(CountStatus(kRefused), 1);
  EXPECT_EQ(ui_.status, "Firmware: Programming Flash ... passed!");
  const sim::Bytes expected = ExpectedFirmware(LargerImages());
  EXPECT_EQ(sim_->Flash(0x01040000, expected.size()), expected);

  // After the one refused write (and its attempts), only records and the
  // signature; every record went out once after it.
  int long_messages = 0;
  for (const auto& m : sim_->Messages()) {
    if (m.kind == sim::MessageKind::kRequest && !m.payload.empty() && m.payload[0] == 104) {
      long_messages += ProgramRequestOf(m.payload).length > 16;
    }
  }
  EXPECT_GE(long_messages, 1);
  EXPECT_LE(long_messages, 3);
  int records = 0;
  for (const ProgramRequest& r : ProgramRequests()) records += r.length == 16;
  EXPECT_EQ(records, 1024);
  EXPECT_EQ(CountRequests(101), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, MergeFallbackTest,
                         ::testing::Values(RefusalCase{"status", "status:longer=16,times=0"},
                                           RefusalCase{"no_answer", "drop:longer=16,times=0"},
                                           RefusalCase{"wrong_length", "length:longer=16,times=0"},
                                           RefusalCase{"wrong_code", "code:longer=16,times=0"}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.name);
                         });

// After the fallback a failure is a failure, as without merging.
TEST_F(MergeRecordsTest, ASecondFailureEndsTheProgramming) {
  UseImages(LargerImages());
  OpenAndConnect();
  // The first program request is the refused long write, the third a record.
  sim_->SetFaults({Fault("status:longer=16,times=0"), Fault("status:code=104,at=3")});
  EXPECT_EQ(ProgramFirmwareImage(102, ui_, Merged()), rc::kProgramFailed);
  EXPECT_EQ(CountStatus(kRefused), 1);
  EXPECT_EQ(ui_.status, "Firmware: Programming Flash ... failed!");
  EXPECT_EQ(CountMessages(104), 3);
  // The signature was not written: the probe holds no signed, half-written image.
  EXPECT_EQ(sim_->Flash(0x01040000, 4), (sim::Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

// A loader that takes long writes but stores them wrongly: the read-back of
// the first one catches it, the sectors are erased again and the image goes
// record by record, and verifies.
TEST_F(MergeRecordsTest, TheFirstLongWriteIsReadBackAndAWrongOneStartsAfresh) {
  UseImages(LargerImages());
  OpenAndConnect();
  sim_->SetFaults({Fault("misstore:longer=16,times=0,pos=100")});
  ASSERT_EQ(ProgramFirmwareImage(102, ui_, Merged()), rc::kOk);
  EXPECT_EQ(CountStatus(kCanaryDiffers), 1);
  EXPECT_EQ(ui_.status, "Firmware: Programming Flash ... passed!");
  const sim::Bytes expected = ExpectedFirmware(LargerImages());
  EXPECT_EQ(sim_->Flash(0x01040000, expected.size()), expected);
  std::uint32_t first_difference = 0;
  EXPECT_EQ(VerifyFirmwareImage(102, first_difference), rc::kOk);

  // The requests: erase, one long write, its read-back, erase again, then
  // every record and the signature.
  std::vector<int> codes = RequestCodes();
  ASSERT_GE(codes.size(), 8u);
  EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + 8),
            (std::vector<int>{103, 103, 103, 104, 101, 103, 103, 103}));
  const std::vector<ProgramRequest> requests = ProgramRequests();
  EXPECT_EQ(requests.size(), 1u + 1024u + 1u);
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_LE(requests[i].length, 16) << i;
  const auto statuses = ui_.Statuses();
  const auto canary = std::find(statuses.begin(), statuses.end(), kCanaryDiffers);
  ASSERT_NE(canary, statuses.end());
  EXPECT_EQ(*(canary + 1), "Firmware: Erasing Flash ...");
}

// What the read-back cannot see, verify does: a long write stored wrongly
// after the first one is found by verify.
TEST_F(MergeRecordsTest, ALaterWrongLongWriteIsLeftToVerify) {
  UseImages(LargerImages());
  OpenAndConnect();
  sim_->SetFaults({Fault("misstore:longer=16,at=3,pos=7")});
  ASSERT_EQ(ProgramFirmwareImage(102, ui_, Merged()), rc::kOk);
  EXPECT_EQ(CountStatus(kCanaryDiffers), 0);
  std::uint32_t first_difference = 0;
  EXPECT_EQ(VerifyFirmwareImage(102, first_difference), rc::kReadBackDiffers);
  EXPECT_EQ(first_difference, 0x01040000u + 2 * 1024 + 7);
}

// The Update command passes the option down; the dialog's Update never merges.
TEST_F(MergeRecordsTest, TheUpdateCommandMergesOnlyWhenAsked) {
  UseImages(LargerImages());
  OpenAndConnect();
  EXPECT_EQ(UpdateCommand(ui_, state_), Outcome::kPassed);
  for (const ProgramRequest& r : ProgramRequests()) EXPECT_LE(r.length, 16);
  EXPECT_EQ(CountRequests(101), 0);

  sim_->SetFaults({});
  state_.current_firmware = 101;
  state_.current_logic = state_.newest_logic;
  sim_->ClearLog();
  UpdateOptions options;
  options.flash = Merged(512);
  EXPECT_EQ(UpdateCommandWith(ui_, state_, options), Outcome::kPassed);
  EXPECT_EQ(ProgramRequests().size(), 32u + 1u);
  EXPECT_EQ(state_.current_firmware, 102);
}

// Without the option the line carries exactly what the record-by-record flow
// has always sent: for each data record in file order one ProgramFlash frame of
// the record's data padded with 0xFF to a multiple of 4, the signature last,
// and nothing else. The frames are built here from the image text alone.
class RecordByRecordWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loader_.on_request = [this](const Bytes& payload) { return model_.Handle(payload); };
    ASSERT_EQ(LinkOpen("/dev/fake", 9600), rc::kOk);
  }
  void TearDown() override {
    LinkClose();
    SetImageDirectory("");
  }

  // The request payloads the record-by-record flow sends for `image`.
  static std::vector<Bytes> ExpectedRequests(const std::string& image) {
    std::vector<Bytes> out;
    for (std::uint32_t sector : {0x01040000u, 0x01080000u, 0x010C0000u}) {
      out.push_back(Bytes{103, static_cast<std::uint8_t>(sector >> 24),
                          static_cast<std::uint8_t>(sector >> 16), 0, 0});
    }
    std::size_t pos = 0;
    while (pos < image.size()) {
      std::size_t end = image.find('\n', pos);
      if (end == std::string::npos) end = image.size();
      const std::string line = image.substr(pos, end - pos);
      pos = end + 1;
      if (line.rfind("S3", 0) != 0) continue;
      Bytes bytes;
      for (std::size_t i = 2; i + 1 < line.size() && line[i] != '\r'; i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
      }
      // count, 4 address bytes, data, checksum
      Bytes request = {104, bytes[1], bytes[2], bytes[3], bytes[4], 0, 0};
      request.insert(request.end(), bytes.begin() + 5, bytes.end() - 1);
      if (request.size() == 7) continue;
      while ((request.size() - 7) % 4 != 0) request.push_back(0xFF);
      request[6] = static_cast<std::uint8_t>(request.size() - 7);
      out.push_back(request);
    }
    out.push_back(Bytes{104, 0x01, 0x04, 0, 0, 0, 4, 0xAA, 0x55, 0x55, 0xAA});
    return out;
  }

  FakeSerialPlatform platform_;
  FakeLoader loader_{platform_, 9600};
  sim::ProbeModel model_;
  RecordingUi ui_;
};

TEST_F(RecordByRecordWireTest, WithoutTheOptionTheWireIsUnchanged) {
  const std::string jumbled = CopyImages(Images());
  WriteFile(jumbled + "/K70COPFW.102", JumbledImage());
  for (const std::string& images : {jumbled, LargerImages()}) {
    SCOPED_TRACE(images);
    SetImageDirectory(images);
    loader_.requests.clear();
    platform_.line.writes.clear();
    const std::size_t first_frame = loader_.frames().size();
    ASSERT_EQ(ProgramFirmwareImage(102, ui_), rc::kOk);

    const std::vector<Bytes> expected = ExpectedRequests(ReadFile(images + "/K70COPFW.102"));
    EXPECT_THAT(loader_.requests, ElementsAreArray(expected));
    // The bytes on the line are these frames and nothing else: each with the
    // request flag, its length and the next sequence number.
    Bytes wire;
    for (const Bytes& w : platform_.line.writes) wire.insert(wire.end(), w.begin(), w.end());
    Bytes frames;
    ASSERT_EQ(loader_.frames().size() - first_frame, expected.size());
    const std::uint8_t first_sequence = loader_.frames()[first_frame][0] >> 6;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      Bytes message = WithHeader(
          expected[i], static_cast<std::uint8_t>(0x10 | (((first_sequence + i) & 3) << 6)));
      const Bytes frame = Frame(message);
      frames.insert(frames.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(wire, frames);
  }
}

}  // namespace
}  // namespace krt::test
