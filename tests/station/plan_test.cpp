// The station's plan: the CSV table of serial numbers and network setups,
// read as a user writes it and refused, naming the line, as it must be.
#include "station/plan.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace krt::station {
namespace {

// The input exercises, in turn: a byte order mark, header names with spaces and in any case,
// gateway named before mask, CRLF line ends, a blank line, a quoted serial holding a comma and a
// doubled quote, an ip with spaces and a leading zero, empty and quoted-empty optional cells,
// quoted spaces, backslash escapes, and a last line with no line end.
TEST(PlanTest, ReadsRowsWithQuotesEscapesAndOptionalColumns) {
  // The C++ literal writes literal backslash escapes into the CSV text, so it is ParsePlan, not
  // the compiler, that turns them into the bytes compared against odd below.
  const PlanResult r = ParsePlan(
      "\xEF\xBB\xBF"
      " Serial , IP,gateway,MASK\r\n"
      "K7000001,192.168.7.21,192.168.7.1,255.255.255.0\r\n"
      "\r\n"
      "\"K7,00\"\"02\", 010.1.2.3 ,,\n"
      "\"  spaced  \",10.0.0.9,\"\",255.255.255.255\n"
      "K70\\x01\\x00\\xffA\\\\,10.0.0.10,,\n"
      "K7000005,10.0.0.0,0.0.0.0,0.0.0.0",  // no line end at the end
      "plan.csv");
  ASSERT_TRUE(r.ok) << r.error;
  // Five rows from six non-empty data lines would be wrong; there are five data lines, and the
  // blank line between them gives no row.
  ASSERT_EQ(r.plan.rows.size(), 5u);
  const PlanRow& a = r.plan.rows[0];
  EXPECT_EQ(a.serial_number, "K7000001");
  EXPECT_EQ(a.ip_address, "192.168.7.21");
  EXPECT_EQ(a.ip_value, 0xC0A80715u);
  // The fourth cell lands in subnet_mask although gateway is the third column, because cells are
  // matched to columns by their header names, not their places.
  EXPECT_EQ(a.subnet_mask, "255.255.255.0");
  EXPECT_EQ(a.gateway, "192.168.7.1");
  // Lines count from 1 at the header; the byte order mark does not shift them.
  EXPECT_EQ(a.line, 2);
  const PlanRow& b = r.plan.rows[1];
  EXPECT_EQ(b.serial_number, "K7,00\"02");
  // The spaces around the unquoted cell are dropped, and 010 is written back as 10.
  EXPECT_EQ(b.ip_address, "10.1.2.3");  // in its plain form
  // Empty mask and gateway cells give no value at all, not an empty string.
  EXPECT_FALSE(b.subnet_mask);          // empty cells: the station's own values
  EXPECT_FALSE(b.gateway);
  EXPECT_EQ(b.line, 4);
  // Inside quotes the spaces are kept, unlike the trimmed unquoted ip cell.
  EXPECT_EQ(r.plan.rows[2].serial_number, "  spaced  ");
  EXPECT_EQ(r.plan.rows[2].subnet_mask, "255.255.255.255");
  // The length 8 is given because the bytes hold a NUL, where a plain C string would end; the
  // literal is split after \xff so that A is not read as a further hex digit of that escape.
  const std::string odd(
      "K70\x01\x00\xff"
      "A\\",
      8);
  EXPECT_EQ(r.plan.rows[3].serial_number, odd);
  EXPECT_EQ(r.plan.rows[4].gateway, "0.0.0.0");

  // Find matches the whole byte string, the NUL and the bytes after it included.
  EXPECT_EQ(r.plan.Find(odd), &r.plan.rows[3]);
  EXPECT_EQ(r.plan.Find("K70"), nullptr);  // no prefix match at a NUL
  // Matching is case-sensitive: a lower-case k finds nothing.
  EXPECT_EQ(r.plan.Find("k7000001"), nullptr);
}

// Each case holds the error's full text; it starts with the name passed to ParsePlan, followed by
// ", line N" when one line is at fault.
TEST(PlanTest, RefusesBadPlansNamingFileLineAndProblem) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // the whole error text
  };
  const std::string h = "serial,ip\n";
  const std::vector<Case> cases = {
      {"empty", "", "p.csv: empty (a header line serial,ip[,mask][,gateway] comes first)"},
      {"blank lines only", "\n\r\n  \n",
       "p.csv: empty (a header line serial,ip[,mask][,gateway] comes first)"},
      {"header only", h, "p.csv: no probes after the header line"},
      {"no header", "K7000001,10.0.0.1\n",
       "p.csv, line 1: unknown column 'K7000001' in the header (serial, ip, and optionally "
       "mask, gateway)"},
      {"unknown column", "serial,ip,hostname\n",
       "p.csv, line 1: unknown column 'hostname' in the header (serial, ip, and optionally "
       "mask, gateway)"},
      {"column twice", "serial,ip,IP\n", "p.csv, line 1: column 'ip' named twice"},
      {"no ip column", "serial,mask\n",
       "p.csv, line 1: the header has no 'ip' column (a header line serial,ip[,mask][,gateway] "
       "comes first)"},
      {"too few fields", h + "K7000001\n", "p.csv, line 2: 1 field, the header has 2"},
      {"too many fields", h + "K7000001,10.0.0.1,x\n", "p.csv, line 2: 3 fields, the header has 2"},
      {"semicolons", "serial;ip\n",
       "p.csv, line 1: unknown column 'serial;ip' in the header (serial, ip, and optionally "
       "mask, gateway)"},
      {"open quote", h + "\"K7000001,10.0.0.1\n",
       "p.csv, line 2: a quoted field is not closed before the line's end"},
      {"after quote", h + "\"K700\"0001,10.0.0.1\n",
       "p.csv, line 2: text after a quoted field's closing quote"},
      {"stray quote", h + "K7\"000001,10.0.0.1\n",
       "p.csv, line 2: a quote inside an unquoted field (quote the field and double the quote)"},
      {"bad ip", h + "\n\nK7000001,10.0.0\n", "p.csv, line 4: ip '10.0.0': Invalid IP address!"},
      {"ip octet", h + "K7000001,10.0.0.256\n",
       "p.csv, line 2: ip '10.0.0.256': Invalid IP address!"},
      {"ip all ones", h + "K7000001,255.255.255.255\n",
       "p.csv, line 2: ip '255.255.255.255': Invalid IP address!"},
      {"ip too long", h + "K7000001,0010.000.000.0001\n",
       "p.csv, line 2: ip '0010.000.000.0001': Please enter no more than 15 characters."},
      {"empty ip", h + "K7000001,\n", "p.csv, line 2: ip '': Invalid IP address!"},
      {"mask too long", "serial,ip,mask\nK7000001,10.0.0.1,255.255.255.0000\n",
       "p.csv, line 2: mask '255.255.255.0000': Please enter no more than 15 characters."},
      {"mask not an address", "serial,ip,mask\nK7000001,10.0.0.1,255.255.0\n",
       "p.csv, line 2: mask '255.255.0': not a dotted-decimal address"},
      {"gateway not an address", "serial,ip,gateway\nK7000001,10.0.0.1,router\n",
       "p.csv, line 2: gateway 'router': not a dotted-decimal address"},
      {"no serial", h + ",10.0.0.1\n", "p.csv, line 2: no serial number"},
      {"short serial", h + "K7001,10.0.0.1\n",
       "p.csv, line 2: serial number 'K7001' is shorter than six characters: its network setup "
       "cannot be written"},
      {"long serial", h + std::string(65, 'S') + ",10.0.0.1\n",
       "p.csv, line 2: serial number '" + std::string(65, 'S') + "' is longer than 64 bytes"},
      {"bad escape", h + "K700000\\x1,10.0.0.1\n",
       "p.csv, line 2: serial number 'K700000\\x1' has a bad escape (\\xNN for a byte, \\\\ for "
       "a backslash)"},
      {"unknown escape", h + "K700000\\n,10.0.0.1\n",
       "p.csv, line 2: serial number 'K700000\\n' has a bad escape (\\xNN for a byte, \\\\ for "
       "a backslash)"},
      {"serial twice", h + "K70\\x0000001,10.0.0.1\nK7000002,10.0.0.2\nK70\\x0000001,10.0.0.3\n",
       "p.csv, line 4: serial number 'K70\\x0000001' is also on line 2"},
      {"ip twice", h + "K7000001,10.0.0.1\nK7000002,10.000.0.01\n",
       "p.csv, line 3: IP address 10.0.0.1 is also on line 2"},
      {"escape sequence", h + "K7\x1b[2J0001,10.0.0.1\n",
       "p.csv, line 2: byte 0x1b is not printable ASCII (write a serial number's bytes as "
       "\\xNN)"},
      {"NUL",
       h + std::string("K700\0"
                       "001,10.0.0.1\n",
                       18),
       "p.csv, line 2: byte 0x00 is not printable ASCII (write a serial number's bytes as "
       "\\xNN)"},
      {"tab", h + "K7000001,\t10.0.0.1\n",
       "p.csv, line 2: byte 0x09 is not printable ASCII (write a serial number's bytes as "
       "\\xNN)"},
      {"lone CR", h + "K7000001,10.0.0.1\rK7000002,10.0.0.2\n",
       "p.csv, line 2: byte 0x0d is not printable ASCII (write a serial number's bytes as "
       "\\xNN)"},
      {"UTF-8", h + "K7000001\xc3\xa9,10.0.0.1\n",
       "p.csv, line 2: byte 0xc3 is not printable ASCII (write a serial number's bytes as "
       "\\xNN)"},
      {"binary",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7),
       "p.csv, line 1: byte 0x7f is not printable ASCII (write a serial number's bytes as "
       "\\xNN)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanResult r = ParsePlan(c.text, "p.csv");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    // A refused plan hands back no rows, not the rows read before the fault.
    EXPECT_TRUE(r.plan.rows.empty());
  }
}

// Each test gets its own fresh directory, removed with everything in it afterwards.
class PlanFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the name must sit in a writable array.
    char dir[] = "/tmp/krt-plan-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(PlanFileTest, LoadsAFileAndNamesItInErrors) {
  const std::string path = dir_ + "/plan.csv";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // LoadPlan reads it.
  std::ofstream(path) << "serial,ip\nK7000001,10.0.0.1\nK7000002,10.0.0.1\n";
  PlanResult r = LoadPlan(path);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, path + ", line 3: IP address 10.0.0.1 is also on line 2");
  // Opening the stream again truncates the file, so the old duplicate row is gone.
  std::ofstream(path) << "serial,ip\nK7000001,10.0.0.1\n";
  r = LoadPlan(path);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.plan.rows.at(0).serial_number, "K7000001");

  r = LoadPlan(dir_ + "/missing.csv");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, dir_ + "/missing.csv: no such file");
  // A directory exists but is not a regular file, so it gets the "cannot be read" text, not "no
  // such file".
  r = LoadPlan(dir_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, dir_ + ": cannot be read (not a regular file, or no permission)");
  // A FIFO would block a reader forever: refused unopened.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  r = LoadPlan(fifo);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("cannot be read"), std::string::npos) << r.error;
}

// The file is a valid header padded with zero bytes; read, it would fail with a byte 0x00 error,
// so the size message shows the size is checked first.
TEST_F(PlanFileTest, RefusesAFileOverTheLimitUnread) {
  const std::string path = dir_ + "/huge.csv";
  {
    // The block closes the stream before resize_file extends the file.
    std::ofstream out(path);
    out << "serial,ip\n";
  }
  std::filesystem::resize_file(path, kPlanFileLimit + 1);
  const PlanResult r = LoadPlan(path);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, path + ": larger than 16 MiB");
}

}  // namespace
}  // namespace krt::station
