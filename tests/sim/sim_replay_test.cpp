// A recorded trace as a device: malformed files are refused naming the line, the device answers
// what the recording answered, and the first output report that differs detaches it with a
// sentence naming the line, the byte and both values.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "sim/sim_device.h"
#include "sim/sim_model.h"
#include "support/harness.h"

namespace lumiset::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

std::string Hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

Bytes Report(std::size_t length, std::uint8_t code, std::uint8_t fill = 0) {
  Bytes r(length, fill);
  r[0] = 0;
  r[1] = code;
  return r;
}

std::string WriteText(const TempDir& dir, const std::string& name, const std::string& text) {
  const auto path = dir.path / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

TEST(SimReplayFile, MalformedTracesAreRefusedNamingTheFileAndTheLine) {
  TempDir dir;
  const std::string out = Hex(Report(65, 0x80));
  const std::string in = Hex(Report(65, 0));
  struct Case {
    std::string text;
    std::string mentions;
  };
  const Case cases[] = {
      {"", "holds no output report"},
      {"-0.500000 < " + in + "\n", "holds no output report"},
      {"0.000001 > " + out + "\n0.000002 x " + in + "\n", "line 2: the direction 'x'"},
      {"0.000001 > " + out + "\nabc < " + in + "\n", "line 2: 'abc' is not a time"},
      {"0.000001 > " + out + "\n0.000002 <  " + in + "\n", "line 2: not three fields"},
      {"0.000001 > " + out + "\n0.000002 <\n", "line 2: not three fields"},
      {"0.000001 > " + out + "0\n", "line 1: the report has an odd number"},
      {"0.000001 > " + out + "\n0.000002 < 00zz" + in.substr(4) + "\n", "line 2: 'zz' at byte 1"},
      {"0.000001 > 00\n", "line 1: the report is shorter than 2 bytes"},
      {"0.000001 > " + std::string(140000, '0'), "line 1: the line is longer than any report"},
      {"0.000001 > " + out + "\n\n0.000003 > " + out + "\n", "line 2: the line is empty"},
      {"0.000001 > " + out + "\n0.000002 < " + in + "\n0.000003 > " + out + "00\n",
       "line 3: output report of 66 bytes; the one on line 1 has 65"},
      {"0.000001 > " + out + "\n0.000002 < " + in + "\n0.000003 < " + in.substr(2) + "\n",
       "line 3: input report of 64 bytes; the one on line 2 has 65"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = WriteText(dir, "t" + std::to_string(n++) + ".trace", c.text);
    SCOPED_TRACE(c.text.substr(0, 60));
    try {
      ParseSimSpec("0,replay=" + file);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("'" + file + "'"), std::string::npos) << what;
      EXPECT_NE(what.find(c.mentions), std::string::npos) << what;
    }
  }
  // A file that is not there, keys the recording overrides, lengths that contradict it.
  const std::string good = WriteText(dir, "good.trace", "0.000001 > " + out + "\n");
  const std::pair<std::string, std::string> setups[] = {
      {"0,replay=" + (dir.path / "missing.trace").string(), "cannot be opened"},
      {"0,replay=" + dir.path.string(), "is not a regular file"},
      {"0,replay=" + good + ",mask=3", "'mask' has no effect with replay"},
      {"0,out=64,replay=" + good, "'out=64' differs from the reports"},
      {"0,replay=", "'replay' has no value"},
  };
  for (const auto& [setup, mentions] : setups) {
    SCOPED_TRACE(setup);
    try {
      ParseSimSpec(setup);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(mentions), std::string::npos) << e.what();
    }
  }
}

// Exchanges with a replayed device, as the reader thread and the main thread would do them.
struct Replayed {
  explicit Replayed(const std::string& setup) : device(ParseSimSpec(setup), "sim:0") {
    device.SetOnMismatch([this](const std::string& text) { mismatches.push_back(text); });
  }
  // Writes one report; the answers that are ready within a short wait.
  std::vector<Bytes> Exchange(const Bytes& out, std::size_t* taken = nullptr) {
    const std::size_t n = device.Write(out.data(), out.size());
    if (taken != nullptr) *taken = n;
    return Collect();
  }
  std::vector<Bytes> Collect() {
    std::vector<Bytes> answers;
    for (;;) {
      Bytes in(device.Caps().InputReportByteLength, 0xEE);
      if (!device.StartRead(in.data(), in.size())) break;
      if (device.WaitRead(0ms) != ReadWait::Completed) break;
      answers.push_back(in);
    }
    return answers;
  }
  SimDevice device;
  std::vector<std::string> mismatches;
};

TEST(SimReplayDevice, AnswersEachRecordedReportWithWhatFollowedItAndTakesItsLengths) {
  TempDir dir;
  const Bytes idle = Report(33, 0, 0x10), a1 = Report(33, 0, 0x21), a2 = Report(33, 0, 0x22),
              a3 = Report(33, 0, 0x23);
  const Bytes o1 = Report(17, 0x90), o2 = Report(17, 0x91), o3 = Report(17, 0x92);
  const std::string file =
      WriteText(dir, "run.trace",
                "-0.100000 < " + Hex(idle) +
                    "\r\n"  // carried through Windows
                    "0.000001 > " +
                    Hex(o1) + "\n" + "0.000002 < " + Hex(a1) + "\n" + "0.000003 < " + Hex(a2) +
                    "\n" + "0.000004 > " + Hex(o2) + "\n" +                     // left unanswered
                    "0.000005 > " + Hex(o3) + "\n" + "0.000006 < " + Hex(a3));  // no final newline
  Replayed r("1,version-every=0,replay=" + file);
  EXPECT_EQ(r.device.Caps().OutputReportByteLength, 17);
  EXPECT_EQ(r.device.Caps().InputReportByteLength, 33);
  EXPECT_EQ(r.Exchange(o1), (std::vector<Bytes>{a1, a2}));
  EXPECT_EQ(r.Exchange(o2), std::vector<Bytes>{});
  EXPECT_EQ(r.Exchange(o3), std::vector<Bytes>{a3});
  EXPECT_TRUE(r.mismatches.empty());
  EXPECT_FALSE(r.device.Gone());

  // Past the end of the recording every report differs.
  std::size_t taken = 1;
  r.Exchange(o3, &taken);
  EXPECT_EQ(taken, 0u);
  EXPECT_TRUE(r.device.Gone());
  ASSERT_EQ(r.mismatches.size(), 1u);
  EXPECT_NE(r.mismatches[0].find("after the last one of the trace (line 6)"), std::string::npos)
      << r.mismatches[0];
}

TEST(SimReplayDevice, SendsTheRecordedIdleReportsOnlyWhileIdle) {
  TempDir dir;
  const Bytes v1 = Report(65, 0, 0x01), v2 = Report(65, 0, 0x02), ack = Report(65, 0, 0x33);
  const std::string file =
      WriteText(dir, "idle.trace",
                "-2.000000 < " + Hex(v1) + "\n-1.000000 < " + Hex(v2) + "\n0.000001 > " +
                    Hex(Report(65, 0x80)) + "\n0.000002 < " + Hex(ack) + "\n");
  // Variant 0 sends no version reports of its own, but a recording that has some replays them.
  Replayed r("0,version-every=1,replay=" + file);
  std::vector<Bytes> idle;
  Bytes in(65, 0);
  while (idle.size() < 3) {
    ASSERT_TRUE(r.device.StartRead(in.data(), in.size()));
    if (r.device.WaitRead(1s) == ReadWait::Completed) idle.push_back(in);
  }
  EXPECT_EQ(idle, (std::vector<Bytes>{v1, v2, v2}));  // the last one recurs
  // Once the first command is in, only answers come.
  r.device.Write(Report(65, 0x80).data(), 65);
  ASSERT_TRUE(r.device.StartRead(in.data(), in.size()));
  ASSERT_EQ(r.device.WaitRead(1s), ReadWait::Completed);
  EXPECT_EQ(in, ack);
  ASSERT_TRUE(r.device.StartRead(in.data(), in.size()));
  EXPECT_EQ(r.device.WaitRead(20ms), ReadWait::Pending);
}

TEST(SimReplayDevice, TheFirstDifferenceDetachesNamingLineByteAndBothValues) {
  TempDir dir;
  Bytes o1 = Report(65, 0x80), o2 = Report(65, 0x83), ack = Report(65, 0);
  for (std::size_t i = 17; i < 65; ++i) o2[i] = static_cast<std::uint8_t>(i);
  const std::string file =
      WriteText(dir, "flow.trace",
                "0.000001 > " + Hex(o1) + "\n0.000002 < " + Hex(ack) + "\n0.000003 > " + Hex(o2) +
                    "\n0.000004 < " + Hex(ack) + "\n");
  // A difference at the first byte, in the middle and at the last one; and a short report.
  struct Case {
    std::size_t at;
    std::uint8_t value;
    std::size_t length;
    std::string says;
  };
  const Case cases[] = {
      {0, 0x01, 65, "differs at byte 0: the trace has 00, the host sent 01"},
      {40, 0xAB, 65, "differs at byte 40: the trace has 28, the host sent ab"},
      {64, 0x00, 65, "differs at byte 64: the trace has 40, the host sent 00"},
      {0, 0x00, 64, "has 65 bytes in the trace, the host sent 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    Replayed r("0,replay=" + file);
    EXPECT_EQ(r.Exchange(o1), std::vector<Bytes>{ack});
    Bytes sent = o2;
    sent[c.at] = c.value;
    sent.resize(c.length);
    // The read the reader thread keeps pending fails once the device has left.
    Bytes in(65, 0);
    ASSERT_TRUE(r.device.StartRead(in.data(), in.size()));
    EXPECT_EQ(r.device.Write(sent.data(), sent.size()), 0u);
    EXPECT_EQ(r.device.Write(o2.data(), o2.size()), 0u);  // gone: no second message either
    EXPECT_EQ(r.device.WaitRead(1s), ReadWait::Failed);
    EXPECT_TRUE(r.device.Gone());
    ASSERT_EQ(r.mismatches.size(), 1u);
    EXPECT_EQ(r.mismatches[0], "replay of '" + file + "': the output report on line 3 " + c.says);
  }
}

}  // namespace
}  // namespace lumiset::testing
