// lumiset-flash end to end against a simulated device of each flow: exit code, verdict, and
// every output report of the trace compared byte by byte with what the protocol fixes. The
// expected reports come from a separate model of the host's report buffer, which is never
// cleared, so bytes a command does not write carry what earlier commands left there.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

#include "json.h"
#include "process.h"
#include "support/harness.h"
#include "update/commands.h"

namespace lumiset::testing {
namespace {

struct TraceLine {
  double Seconds;
  char Direction;
  std::vector<std::uint8_t> Bytes;
};

std::vector<TraceLine> ReadTrace(const std::filesystem::path& path) {
  std::ifstream in(path);
  static const std::regex line(R"(^(-?[0-9]+\.[0-9]{6}) ([<>]) ((?:[0-9a-f]{2})+)$)");
  std::vector<TraceLine> lines;
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, line)) << "malformed trace line: " << text.substr(0, 80);
    if (m.empty()) continue;
    TraceLine t{std::stod(m[1]), m[2].str()[0], {}};
    const std::string hex = m[3];
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      t.Bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    lines.push_back(std::move(t));
  }
  return lines;
}

// The host's output report buffer as the protocol describes it.
class Reports {
 public:
  Reports(const std::vector<std::uint8_t>& image, std::size_t outLength)
      : image_(image), length_(outLength) {}

  void Byte(std::uint8_t code, std::optional<std::uint8_t> arg = {}) {
    buf_[1] = code;
    if (arg) buf_[2] = *arg;
    Send();
  }
  void Word(std::uint32_t code, std::optional<std::uint32_t> arg = {}) {
    PutLe32(&buf_[5], code);
    if (arg) PutLe32(&buf_[9], *arg);
    Send();
  }
  // Copies up to n image bytes from the read position to `at`; returns the count.
  std::size_t Take(std::size_t at, std::size_t n) {
    const std::size_t count = std::min(n, image_.size() - pos_);
    std::copy_n(image_.begin() + static_cast<std::ptrdiff_t>(pos_), count, buf_.begin() + at);
    pos_ += count;
    return count;
  }

  void FlowA() {
    Byte(0x80);
    Byte(0x82);
    do {
      PutLe32(&buf_[5], static_cast<std::uint32_t>(pos_));
      Take(17, 48);
      Byte(0x83);
    } while (pos_ < image_.size());
    PutLe32(&buf_[5], Size());
    Byte(0x84);
  }
  void FlowB(std::uint8_t target, int polls) {
    Byte(0x86, target);
    Byte(0x87, 1);
    for (int i = 0; i < polls; ++i) Byte(0x88);
    Byte(0x8D);
    do {
      for (std::uint8_t block = 0; block < 128; ++block) {
        Take(5, 32);
        Byte(0x8C, block);
      }
      const std::uint32_t a = static_cast<std::uint32_t>(pos_) - 4096;
      buf_[2] = (a >> 16) & 0x0F;
      buf_[3] = (a >> 8) & 0xFF;
      buf_[4] = a & 0xFF;
      Byte(0x8B);
    } while (pos_ < image_.size());
    Byte(0x8E);
  }
  void Chunks(std::uint32_t code) {
    while (pos_ < image_.size()) {
      const auto at = static_cast<std::uint32_t>(pos_);
      Take(13, 256);
      Word(code, at);
    }
  }
  void FlowC() {
    Word(0x11, Size());
    Chunks(0x12);
    Word(0x13, Size());
    std::uint32_t sum = 0;
    for (auto b : image_) sum += b;
    PutLe32(&buf_[13], sum);
    Word(0x14, Size());
  }
  void FlowD(int polls) {
    for (int i = 0; i < polls; ++i) Word(0x90);
    Word(0x91, Size());
    Chunks(0x92);
    Word(0x93, Size());
  }

  std::vector<std::vector<std::uint8_t>> Sent;

 private:
  std::uint32_t Size() const { return static_cast<std::uint32_t>(image_.size()); }
  void Send() {
    Sent.emplace_back(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(length_));
  }

  const std::vector<std::uint8_t>& image_;
  std::size_t length_;
  std::size_t pos_ = 0;
  ReportBuffer buf_{};
};

struct FlowCase {
  const char* name;
  std::vector<std::string> args;  // before the image
  std::size_t size;
  std::size_t outLength, inLength;
  std::function<void(Reports&)> expect;
};

void PrintTo(const FlowCase& c, std::ostream* os) {
  *os << c.name;
}

class Flows : public ::testing::TestWithParam<FlowCase> {};

TEST_P(Flows, TraceHoldsExactlyTheReportsOfTheFlow) {
  const FlowCase& c = GetParam();
  TempDir dir;
  const auto image = Pattern(c.size, static_cast<std::uint32_t>(c.size));
  dir.Write("fw.BIN", image);
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--trace", "trace.txt", "fw.BIN"});
  const ProcessResult r = RunFlash(args, dir.path);

  EXPECT_EQ(r.Exit, 0) << r.Err;
  ASSERT_EQ(r.OutLines().size(), 1u) << r.Out;
  EXPECT_TRUE(std::regex_match(r.OutLines()[0], std::regex(R"(Process Done!! \[ [0-9]+s \])")))
      << r.Out;
  EXPECT_EQ(r.Err, "");

  Reports want(image, c.outLength);
  c.expect(want);
  const auto trace = ReadTrace(dir.path / "trace.txt");
  ASSERT_EQ(trace.size(), 2 * want.Sent.size());
  double last = 0;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const TraceLine& t = trace[i];
    EXPECT_GE(t.Seconds, last) << "line " << i;
    last = t.Seconds;
    // Each command is followed by its answer, each report at the device's length.
    if (i % 2 == 0) {
      ASSERT_EQ(t.Direction, '>') << "line " << i;
      ASSERT_EQ(t.Bytes, want.Sent[i / 2]) << "report " << i / 2;
    } else {
      ASSERT_EQ(t.Direction, '<') << "line " << i;
      ASSERT_EQ(t.Bytes.size(), c.inLength) << "line " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Flows,
    ::testing::Values(
        FlowCase{"A", {"--simulate", "0"}, 100, 65, 65, [](Reports& r) { r.FlowA(); }},
        // The last run is short: its blocks past the end repeat what the block before left.
        FlowCase{"B_ch3_second_poll",
                 {"--simulate", "0,board-after=2", "-t", "ch3"},
                 393316,
                 65,
                 65,
                 [](Reports& r) { r.FlowB(2, 2); }},
        FlowCase{"C",
                 {"--simulate", "1,version-every=0"},
                 1000,
                 1025,
                 1025,
                 [](Reports& r) { r.FlowC(); }},
        FlowCase{"D_other_lengths",
                 {"--simulate", "2,mask=5,mask-after=2,out=300,in=64,version-every=0"},
                 393216 + 300,
                 300,
                 64,
                 [](Reports& r) { r.FlowD(2); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Several devices write one trace each, N.trace for the N-th in --list order, in the format of a
// single run's trace.
TEST(Station, TraceFolderHoldsEachDevicesReports) {
  TempDir dir;
  const auto image = Pattern(1000, 7);
  dir.Write("fw.BIN", image);
  const ProcessResult r = RunFlash(
      {"--all", "--simulate", "0", "--simulate", "1,version-every=0", "--simulate",
       "2,mask=1,version-every=0,out=300,in=64", "-t", "mcu", "--trace", "traces", "fw.BIN"},
      dir.path);
  // The variant 2 device refuses the small image, and sends nothing.
  EXPECT_EQ(r.Exit, 4) << r.Err;
  EXPECT_NE(r.Out.find("sim:2: File not correct!!!"), std::string::npos) << r.Out;

  Reports a(image, 65), c(image, 1025);
  a.FlowA();
  c.FlowC();
  const std::pair<const char*, const Reports*> files[] = {{"0.trace", &a}, {"1.trace", &c}};
  for (const auto& [name, want] : files) {
    const auto trace = ReadTrace(dir.path / "traces" / name);
    std::vector<std::vector<std::uint8_t>> sent;
    for (const TraceLine& t : trace) {
      if (t.Direction == '>') sent.push_back(t.Bytes);
    }
    EXPECT_EQ(sent, want->Sent) << name;
    EXPECT_EQ(trace.size(), 2 * sent.size()) << name;
  }
  EXPECT_TRUE(ReadTrace(dir.path / "traces" / "2.trace").empty());
}

// A recorded run stands in for the device: the same image replays to the end; one changed byte
// ends the run as a lost device, with the trace line and byte named.
TEST(Cli, ReplayOfARecordedRun) {
  TempDir dir;
  auto image = Pattern(1000, 3);
  dir.Write("fw.BIN", image);
  ProcessResult r =
      RunFlash({"--simulate", "1,version-every=0", "--trace", "rec.trace", "fw.BIN"}, dir.path);
  ASSERT_EQ(r.Exit, 0) << r.Err;

  r = RunFlash({"--simulate", "1,replay=rec.trace", "fw.BIN"}, dir.path);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  // A fresh link is not held at Start, so the whole replay takes well under two seconds.
  EXPECT_TRUE(std::regex_match(r.Out, std::regex(R"(Process Done!! \[ [01]s \]\n)"))) << r.Out;

  image[300] ^= 0xFF;  // in the second 0x12 block (trace line 5), at byte 13 + 300 - 256
  dir.Write("fw.BIN", image);
  r = RunFlash({"--simulate", "1,replay=rec.trace", "fw.BIN"}, dir.path);
  EXPECT_EQ(r.Exit, 5) << r.Err;
  EXPECT_EQ(r.Out, "Device lost!!\n");
  const std::string where = "replay of 'rec.trace': the output report on line 5 differs at byte 57";
  EXPECT_NE(r.Err.find("lumiset-flash: sim:0: " + where), std::string::npos) << r.Err;
  // The record carries it too.
  r = RunFlash({"--simulate", "1,replay=rec.trace", "--json", "fw.BIN"}, dir.path);
  ASSERT_EQ(r.UpdateLines().size(), 1u) << r.Out;
  const auto record = ParseJsonObject(r.UpdateLines()[0]);
  ASSERT_TRUE(record) << r.Out;
  EXPECT_EQ(record->at("reason").text.rfind(where, 0), 0u) << r.Out;
}

// Which target the update writes, said before Start when it is not the one asked for; a dry
// run shows it as well and sends no update command.
TEST(Cli, TargetNoticeForEachFlowRule) {
  struct Case {
    const char* setup;
    std::size_t size;
    std::vector<std::string> target;
    std::string notice;  // empty: none
    std::string written;
  } cases[] = {
      {"0",
       100,
       {"-t", "CH3"},
       "an image below 393216 bytes goes to the MCU: the update writes "
       "MCU, not CH3",
       "MCU"},
      {"0", 100, {"-t", "MCU"}, "", "MCU"},
      {"0", 100, {}, "", "MCU"},  // nothing asked
      {"0",
       393216,
       {"-t", "MCU"},
       "a large image on a variant 0 device goes to a channel: the "
       "update writes CH1, not MCU",
       "CH1"},
      {"0", 393216, {"-t", "CH2"}, "", "CH2"},
      {"1", 100, {"-t", "CH1"}, "writes MCU, not CH1", "MCU"},
      {"1",
       393216,
       {"-t", "CH2"},
       "flow D writes every channel the device reports, not only CH2",
       "channels"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("fw.BIN", Pattern(c.size));
    std::vector<std::string> args{"--simulate", std::string(c.setup) + ",version-every=0",
                                  "--dry-run", "--trace", "t.trace"};
    args.insert(args.end(), c.target.begin(), c.target.end());
    args.push_back("fw.BIN");
    const ProcessResult r = RunFlash(args, dir.path);
    const std::string label = std::string(c.setup) + " " + std::to_string(c.size);
    EXPECT_EQ(r.Exit, 0) << label << r.Err;
    if (c.notice.empty()) {
      EXPECT_EQ(r.Err, "") << label;
    } else {
      EXPECT_NE(r.Err.find(c.notice), std::string::npos) << label << ": " << r.Err;
    }
    EXPECT_NE(r.Out.find(", target " + c.written + "; nothing was sent"), std::string::npos)
        << label << ": " << r.Out;
    for (const TraceLine& t : ReadTrace(dir.path / "t.trace")) {
      EXPECT_NE(t.Direction, '>') << label << ": a dry run wrote to the device";
    }
  }
}

}  // namespace
}  // namespace lumiset::testing
