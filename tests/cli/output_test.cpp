// The pieces of the tool's output: progress texts and the bar, trace lines,
// the passed-status table, the children's arguments and the port tag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "cli/cli_ui.h"
#include "cli/json.h"
#include "cli/json_reader.h"
#include "cli/parallel.h"
#include "cli/progress.h"
#include "cli/tool.h"
#include "cli/trace.h"

namespace krt::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The steps' names in the JSON progress events, which the parallel parent
// reads back; any other name is no step.
TEST(ProgressTaskNameTest, NamesRoundTripAndOthersAreRefused) {
  for (const ProgressTask task :
       {ProgressTask::kFirmware, ProgressTask::kLogicProgram, ProgressTask::kLogicVerify}) {
    ProgressTask back = ProgressTask::kLogicVerify;
    ASSERT_TRUE(ProgressTaskOfName(ProgressTaskName(task), &back)) << ProgressTaskName(task);
    EXPECT_EQ(back, task);
  }
  EXPECT_STREQ(ProgressTaskName(ProgressTask::kLogicProgram), "logic-program");
  for (const char* other : {"", "Firmware", "logic", "firmware "}) {
    EXPECT_FALSE(ProgressTaskOfName(other, nullptr)) << other;
  }
}

// On a terminal a step's progress is a bar labelled with the step's label;
// a status text is a line even when it looks like a progress text (the
// probe's texts can end in anything).
TEST(CliUiTest, TheBarTakesItsLabelFromTheProgressCall) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = std::fopen("/dev/null", "w");
  std::FILE* term = open_memstream(&text, &size);
  {
    CliUi ui(CliUi::Format::kHuman, Terminal{term, out, nullptr, true, false}, CliUi::Answer::kYes);
    ui.clock = [] { return 10.0; };
    ui.SetStatus("Probe says ( 5% )");
    ui.Progress(ProgressTask::kLogicProgram, "Logic: Programming ...", 40);
    EXPECT_EQ(ui.LastStatus(), "Logic: Programming ... ( 40% )");
    ui.SetStatus("Logic: Programming ... passed!");
  }
  std::fclose(term);
  std::fclose(out);
  const std::string shown(text, size);
  std::free(text);
  EXPECT_THAT(shown, HasSubstr("Probe says ( 5% )\n"));
  EXPECT_THAT(shown, HasSubstr("\rLogic: Programming ... ["));
  EXPECT_THAT(shown, HasSubstr(" 40%"));
  EXPECT_THAT(shown, HasSubstr("\nLogic: Programming ... passed!\n"));
  EXPECT_EQ(shown.find("( 40% )"), std::string::npos) << shown;
}

TEST(ProgressMeterTest, BarRateAndTimeLeft) {
  ProgressMeter m;
  m.Start("Firmware: Programming Flash ...", 100 * 1024, "B", 10.0);
  // A quarter of 100 KiB in 5 s: 5 KiB/s, 15 s to go.
  const std::string line = m.Line(25, 15.0, 100);
  EXPECT_EQ(line, "Firmware: Programming Flash ... [####            ]  25%  5.0 KiB/s  0:15 left");
  EXPECT_THAT(m.Line(0, 15.0), HasSubstr("  0%  --  --:-- left"));
  EXPECT_THAT(m.Line(100, 20.0), HasSubstr("[################] 100%"));
  // A narrow terminal shortens the label, never the figures.
  const std::string narrow = m.Line(25, 15.0, 60);
  EXPECT_LE(narrow.size(), 60u);
  EXPECT_THAT(narrow, HasSubstr("5.0 KiB/s  0:15 left"));

  EXPECT_EQ(FormatRate(512, "B"), "512 B/s");
  EXPECT_EQ(FormatRate(3 * 1024 * 1024, "B"), "3.0 MiB/s");
  EXPECT_EQ(FormatRate(12.4, "rows"), "12 rows/s");
  EXPECT_EQ(FormatDuration(7), "0:07");
  EXPECT_EQ(FormatDuration(754), "12:34");
  EXPECT_EQ(FormatDuration(3723), "1:02:03");
  EXPECT_EQ(FormatDuration(-1), "--:--");
}

TEST(TraceTest, TimestampedHexDump) {
  std::vector<std::uint8_t> data(20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 17);
  const std::string text =
      TraceText("12:03:04.000123", TapEvent::kFrameSent, data.data(), data.size(), 0);
  EXPECT_EQ(text,
            "12:03:04.000123 frame sent        20 bytes  00 11 22 33 44 55 66 77 88 99 AA BB CC "
            "DD EE FF\n"
            "                                            10 21 32 43\n");
  EXPECT_EQ(TraceText("t", TapEvent::kReceiveFailed, nullptr, 0, -1002),
            "t receive failed  code -1002\n");
  EXPECT_EQ(TraceText("t", TapEvent::kInputPurged, nullptr, 3, 0),
            "t input purged       3 bytes\n");
}

TEST(ParallelPiecesTest, ChildArgumentsHaveOnePortAndJson) {
  EXPECT_THAT(ChildArguments({"--port", "COM1", "--json", "--port=COM2", "erase", "--yes",
                              "--trace", "--port", "/dev/x"},
                             "COM2"),
              ElementsAre("erase", "--yes", "--trace", "--port", "COM2", "--json"));
}

TEST(ParallelPiecesTest, PortTagComesFirst) {
  const std::string tagged = TagWithPort("{\"event\":\"status\",\"text\":\"x\"}", "COM\"3");
  EXPECT_EQ(tagged, "{\"port\":\"COM\\\"3\",\"event\":\"status\",\"text\":\"x\"}");
  EXPECT_TRUE(ParseJson(tagged).has_value());
  EXPECT_EQ(TagWithPort("{}", "COM1"), "{\"port\":\"COM1\"}");
  EXPECT_EQ(TagWithPort("not json", "COM1"), "not json");
}

// The face of the dialog off a terminal: plain lines, captions before message
// texts, JSON objects one a line.
TEST(CliUiTest, HumanAndJsonLines) {
  char* human_text = nullptr;
  std::size_t human_size = 0;
  std::FILE* human = open_memstream(&human_text, &human_size);
  {
    CliUi ui(CliUi::Format::kHuman, Terminal{human, human, nullptr, false, false},
             CliUi::Answer::kYes);
    ui.SetStatus("");
    ui.Progress(ProgressTask::kFirmware, "Firmware: Programming Flash ...", 5);
    ui.ShowMessage("Firmware update failed!", "Tovlane", MessageIcon::kNone);
    EXPECT_TRUE(ui.AskYesNo("Erase Flash and EPLD?", "Tovlane", MessageIcon::kQuestion));
  }
  std::fclose(human);
  EXPECT_EQ(std::string(human_text, human_size),
            "Firmware: Programming Flash ... ( 5% )\n"
            "Tovlane: Firmware update failed!\n"
            "Tovlane: Erase Flash and EPLD? yes (--yes)\n");
  std::free(human_text);

  char* json_text = nullptr;
  std::size_t json_size = 0;
  std::FILE* json = open_memstream(&json_text, &json_size);
  {
    CliUi ui(CliUi::Format::kJson, Terminal{json, json, nullptr, false, false},
             CliUi::Answer::kAsk);
    ui.Progress(ProgressTask::kLogicVerify, "Logic: Verifying ...", 7);
    ui.ShowMessage("Transfer failed!", "Error", MessageIcon::kExclamation);
    // No terminal to ask on: No.
    EXPECT_FALSE(ui.AskYesNo("Erase Flash and EPLD?", "Tovlane", MessageIcon::kQuestion));
  }
  std::fclose(json);
  EXPECT_EQ(std::string(json_text, json_size),
            "{\"event\":\"status\",\"text\":\"Logic: Verifying ... ( 7% )\"}\n"
            "{\"event\":\"progress\",\"task\":\"logic-verify\",\"percent\":7}\n"
            "{\"event\":\"message\",\"caption\":\"Error\",\"text\":\"Transfer failed!\"}\n"
            "{\"event\":\"question\",\"caption\":\"Tovlane\",\"text\":\"Erase Flash and EPLD?\","
            "\"answer\":\"no\"}\n");
  std::free(json_text);
}

// Bytes from the probe reach a person's terminal as visible escapes, never
// raw (ESC could clear or retitle the terminal) and never cut at a NUL.
TEST(VisibleTextTest, EveryByteThatIsNoPrintableAsciiIsEscaped) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"AB12cd34 ~!", "AB12cd34 ~!"},
      {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {std::string("12\0"
                   "45678",
                   8),
       "12\\x0045678"},
      {"\t\r\n\x7f", "\\x09\\x0d\\x0a\\x7f"},
      // C1 controls and bytes that are no UTF-8 of their own alike.
      {"\x9b"
       "2J\xff\xc3\xa9",
       "\\x9b2J\\xff\\xc3\\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VisibleText(c.in), c.out) << c.out;
}

TEST(CliUiTest, PrintedLinesCarryTheirWholeLengthEscaped) {
  const std::string serial(
      "\x1b[2J\0"
      "567",
      8);
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  {
    CliUi ui(CliUi::Format::kHuman, Terminal{out, out, nullptr, false, false}, CliUi::Answer::kYes);
    ui.Print("Probe:  SN " + serial + "  MAC 02A7F3" + serial.substr(0, 6) + "  loader 1.02");
  }
  std::fclose(out);
  EXPECT_EQ(std::string(text, size),
            "Probe:  SN \\x1b[2J\\x00567  MAC 02A7F3\\x1b[2J\\x005  loader 1.02\n");
  std::free(text);
}

}  // namespace
}  // namespace krt::cli
