// What an Update does to the probe's flash and logic device, seen in the
// requests the probe received and in what it holds afterwards: the records as
// programmed, the sectors erased, and the failures that must leave the rest
// of the probe alone.
#include <cstdio>
#include <functional>

#include "firmware/firmware_flashing.h"
#include "firmware/update_command.h"
#include "loader/loader.h"
#include "logic/logic_steps.h"
#include "setup/setup_record.h"
#include "tests/flows/flow_fixture.h"

namespace krt::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// An S3 record line (address, data, checksum) as objcopy writes one.
std::string S3(std::uint32_t address, const sim::Bytes& data) {
  const unsigned count = static_cast<unsigned>(data.size()) + 5;
  char text[16];
  std::snprintf(text, sizeof text, "S3%02X%08X", count, static_cast<unsigned>(address));
  std::string line = text;
  unsigned sum = count + (address >> 24) + ((address >> 16) & 0xFF) + ((address >> 8) & 0xFF) +
                 (address & 0xFF);
  for (std::uint8_t b : data) {
    std::snprintf(text, sizeof text, "%02X", b);
    line += text;
    sum += b;
  }
  std::snprintf(text, sizeof text, "%02X\n", ~sum & 0xFF);
  return line + text;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// The request of code 104 that programs `data` at `address`.
sim::Bytes ProgramRequest(std::uint32_t address, const sim::Bytes& data) {
  sim::Bytes r(7 + data.size());
  r[0] = 104;
  for (int i = 0; i < 4; ++i) r[1 + i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
  r[5] = static_cast<std::uint8_t>(data.size() >> 8);
  r[6] = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), r.begin() + 7);
  return r;
}

class UpdateFlashLogicTest : public FlowTest {
 protected:
  // A probe with firmware 1.01 and logic 1.00; the images are 1.02 and 1.01.
  void SetUp() override {
    FlowTest::SetUp();
    StartSim(ProbeBehindImages());
  }

  std::vector<sim::Bytes> Payloads(int code) const {
    std::vector<sim::Bytes> out;
    for (const auto& r : sim_->Requests()) {
      if (r.code == code) out.push_back(r.payload);
    }
    return out;
  }

  // Puts `data` into the flash through the loader, as an earlier run would
  // have left it.
  void Program(std::uint32_t address, const sim::Bytes& data) {
    std::uint32_t value = 0;
    ASSERT_EQ(ProgramFlash(address, static_cast<std::uint16_t>(data.size()), data.data(), value),
              rc::kOk);
  }
};

// Records whose data is not a multiple of four bytes are programmed padded
// with 0xFF to the next multiple, at the record's own address.
TEST_F(UpdateFlashLogicTest, RecordsArePaddedToAMultipleOfFourWithFF) {
  const std::string images = CopyImages(Images({102, 100}));
  // The header and end records of the fixture image, the data records ours.
  const std::vector<std::string> lines = SplitLines(ReadFile(images + "/K70COPFW.102"));
  ASSERT_GE(lines.size(), 2u);
  const sim::Bytes five{1, 2, 3, 4, 5}, three{6, 7, 8}, eight{9, 10, 11, 12, 13, 14, 15, 16},
      one{17}, two{0x10, 0x03};
  WriteFile(images + "/K70COPFW.102", lines.front() + "\n" + S3(0x01040010, five) +
                                          S3(0x01040020, three) + S3(0x01040030, eight) +
                                          S3(0x01040041, one) + S3(0x01080000, two) + lines.back() +
                                          "\n");
  UseImages(images);
  OpenAndConnect();
  UpdateCommand(ui_, state_);
  ASSERT_EQ(ui_.status, "Updating firmware and logic passed!");

  EXPECT_THAT(
      Payloads(104),
      ElementsAre(ProgramRequest(0x01040010, {1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF}),
                  ProgramRequest(0x01040020, {6, 7, 8, 0xFF}), ProgramRequest(0x01040030, eight),
                  ProgramRequest(0x01040041, {17, 0xFF, 0xFF, 0xFF}),
                  ProgramRequest(0x01080000, {0x10, 0x03, 0xFF, 0xFF}),
                  ProgramRequest(0x01040000, {0xAA, 0x55, 0x55, 0xAA})));
  EXPECT_EQ(sim_->Flash(0x01040010, 8), (sim::Bytes{1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(sim_->Flash(0x01040041, 1), one);
  EXPECT_EQ(sim_->Flash(0x01080000, 2), two);
}

// The firmware's three sectors are erased, in order, before any record is
// programmed; the sector of the setup record is never erased, and the record
// survives the update.
TEST_F(UpdateFlashLogicTest, TheFirmwareErasesItsThreeSectorsInOrderAndNoOther) {
  UseImages(Images({102, 100}));
  OpenAndConnect();
  const SetupRecord record = BuildSetupRecord("12345678", "192.168.1.10", "255.255.255.0",
                                              "192.168.1.1", "255.255.255.255", "");
  const sim::Bytes kept(record.begin(), record.end());
  Program(0x01008000, kept);
  sim_->ClearLog();

  UpdateCommand(ui_, state_);
  ASSERT_EQ(ui_.status, "Updating firmware and logic passed!");
  EXPECT_THAT(Payloads(103), ElementsAre(sim::Bytes{103, 0x01, 0x04, 0x00, 0x00},
                                         sim::Bytes{103, 0x01, 0x08, 0x00, 0x00},
                                         sim::Bytes{103, 0x01, 0x0C, 0x00, 0x00}));
  const std::vector<int> codes = RequestCodes();
  const auto first_program = std::find(codes.begin(), codes.end(), 104);
  ASSERT_NE(first_program, codes.end());
  EXPECT_EQ(std::count(first_program, codes.end(), 103), 0);
  EXPECT_EQ(sim_->Flash(0x01008000, kept.size()), kept);
}

// A sector that will not erase ends the firmware step at once: the sectors
// after it are not erased (what they hold stays), nothing is programmed and
// the logic is left alone.
TEST_F(UpdateFlashLogicTest, AFailedEraseLeavesTheLaterSectorsAlone) {
  OpenAndConnect();
  const sim::Bytes third{0x12, 0x34, 0x56, 0x78};
  Program(0x010C0000, third);
  sim_->ClearLog();
  sim_->AddFault(Fault("status:at=2,code=103"));

  UpdateCommand(ui_, state_);
  EXPECT_THAT(ui_.Boxes(), ElementsAre("Tovlane/none: Firmware update failed!"));
  EXPECT_EQ(ui_.status, "Updating firmware and logic failed!");
  EXPECT_THAT(ui_.Statuses(), Contains("Firmware: Erasing Flash ... failed!"));
  EXPECT_THAT(ui_.Statuses(), Not(Contains("Firmware: Programming Flash ...")));
  EXPECT_THAT(Payloads(103), ElementsAre(sim::Bytes{103, 0x01, 0x04, 0x00, 0x00},
                                         sim::Bytes{103, 0x01, 0x08, 0x00, 0x00}));
  for (int code : {104, 105, 106, 107, 108, 112}) {
    EXPECT_THAT(RequestCodes(), Not(Contains(code))) << code;
  }
  EXPECT_EQ(sim_->Flash(0x010C0000, 4), third);
  EXPECT_EQ(sim_->Ues(), EncodeUes("B6001E7100"));
}

// A logic device that reads back otherwise than it was programmed fails the
// Update with the verification's own box, and logic access ends switched
// off. The probe is not identified again.
TEST_F(UpdateFlashLogicTest, VerificationMismatchesFailTheUpdate) {
  struct Case {
    const char* fault;
    const char* box;
  };
  const Case cases[] = {
      {"first-reading:row=5", "Tovlane/none: Logic: Fuse map programmed verification failed!"},
      {"second-reading:row=133", "Tovlane/none: Logic: Fuse map erased verification failed!"},
      {"ues:pos=119", "Tovlane/none: Logic: UES verify failed!"},
  };
  UseImages(Images({101, 101}));  // the logic only
  OpenAndConnect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    sim_->SetFaults({Fault(c.fault)});
    sim_->ClearLog();
    ui_.events.clear();
    state_.current_firmware = 101;  // as connected: only the logic differs
    state_.current_logic = 100;
    UpdateCommand(ui_, state_);
    EXPECT_THAT(ui_.Boxes(), ElementsAre(c.box));
    EXPECT_EQ(ui_.status, "Updating firmware and logic failed!");
    EXPECT_EQ(ui_.texts[TextControl::kCurrentLogic], "unknown");
    const auto requests = sim_->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().payload, (sim::Bytes{105, 0}));
    EXPECT_THAT(RequestCodes(), Not(Contains(100)));
    EXPECT_FALSE(sim_->LogicAccess());
  }
}

// A fuse file with one bad row is refused while it is read: logic access is
// never switched on and nothing in the logic device is erased or programmed.
TEST_F(UpdateFlashLogicTest, AFuseFileWithABadRowErasesNothing) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> spoil;  // applied to row 50's text
  };
  const Case cases[] = {
      {"short", [](std::string& row) { row.pop_back(); }},
      {"long", [](std::string& row) { row += '0'; }},
      {"not a fuse", [](std::string& row) { row[17] = '2'; }},
  };
  const std::string original = ReadFile(Images({101, 101}) + "/COPJED70.101");
  const std::size_t fuses = original.find("*L00000\n");
  ASSERT_NE(fuses, std::string::npos);
  std::size_t row50 = fuses + 8;
  for (int i = 0; i < 50; ++i) row50 = original.find('\n', row50) + 1;
  const std::size_t row50_end = original.find('\n', row50);
  ASSERT_EQ(row50_end - row50, 240u);

  const std::vector<std::string> before = sim_->FuseRows();
  const std::string ues_before = sim_->Ues();
  UseImages(Images({101, 101}));  // the logic only
  OpenAndConnect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string row = original.substr(row50, 240);
    c.spoil(row);
    const std::string images = CopyImages(Images({101, 101}));
    WriteFile(images + "/COPJED70.101",
              original.substr(0, row50) + row + original.substr(row50_end));
    UseImages(images);
    sim_->ClearLog();
    ui_.events.clear();
    state_.current_firmware = 101;
    state_.current_logic = 100;
    UpdateCommand(ui_, state_);
    EXPECT_THAT(ui_.Boxes(), ElementsAre("Tovlane/none: Illegal JEDEC file format!"));
    EXPECT_EQ(ui_.status, "Updating firmware and logic failed!");
    EXPECT_THAT(RequestCodes(), ElementsAre(105));  // access off, never on
    EXPECT_EQ(sim_->FuseRows(), before);
    EXPECT_EQ(sim_->Ues(), ues_before);
  }
}

// The signature text as the logic device holds it: 120 bits, eight a
// character, most significant first, zeros past the text's end.
TEST(EncodeUesTest, BitsOfFixedTexts) {
  const std::string zeros(120, '0');
  struct Case {
    std::string text;
    std::string bits;
  };
  const Case cases[] = {
      {"", zeros},
      {"B", "01000010" + zeros.substr(8)},
      {"\xE9", "11101001" + zeros.substr(8)},
      {"B6", "0100001000110110" + zeros.substr(16)},
      {"B6001E7101",
       "01000010001101100011000000110000001100010100010100110111001100010011000000110001" +
           zeros.substr(80)},
      // Fifteen characters fill the 120 bits; more are not encoded.
      {std::string(15, '\xFF'), std::string(120, '1')},
      {std::string(15, '\xFF') + "B", std::string(120, '1')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const std::string bits = EncodeUes(c.text);
    EXPECT_EQ(bits.size(), 120u);
    EXPECT_EQ(bits, c.bits);
  }
}

}  // namespace
}  // namespace krt::test
