// The simulated device's side of the protocol and its --simulate text. The model must keep exactly
// what it receives, so that a host sending a wrong byte, offset or count sees a mismatch.
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include "link/hidapi/report_descriptor.h"
#include "sim/sim_device.h"
#include "sim/sim_model.h"

namespace lumiset {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Adds bytes into a 32-bit total, since the starting value 0u is unsigned. Byte-coded answers
// carry only its low 16 bits; word-coded answers carry all 32.
std::uint32_t SumOf(const Bytes& b) {
  return std::accumulate(b.begin(), b.end(), 0u);
}

// The (i >> 8) term keeps the pattern from repeating every 256 bytes, because i * 7 alone does.
// For example, byte 256 is (1792 + 1) mod 256 = 1, not 0, so data stored at a wrong offset changes
// the image.
Bytes Image(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  return b;
}

// ---------------------------------------------------------------- byte-coded (variant 0)

struct ByteHost {
  // The output report is reused between sends, so bytes a command does not set keep what the
  // previous command left.
  SimModel model{ParseSimSpec("0")};
  Bytes out = Bytes(65, 0);

  // An unanswered command comes back as an empty vector. Callers that index the answer rely on the
  // command being one the model answers.
  Bytes Send(std::uint8_t code) {
    out[1] = code;
    auto a = model.OnOutput(out.data(), out.size());
    return a ? *a : Bytes{};
  }
  // The index goes in byte 2 and up to 32 data bytes from byte 5. A short block leaves the
  // previous block's bytes after its own.
  void Block(std::uint8_t index, const std::uint8_t* data, std::size_t count) {
    out[2] = index;
    std::copy_n(data, count, out.begin() + 5);
    Send(0x8C);
  }
  // The 20-bit address is split into a low nibble in byte 2 and then bytes 3 and 4, high first.
  // For example, 0x12345 becomes 01 23 45.
  void Address(std::uint32_t a) {
    out[2] = static_cast<std::uint8_t>((a >> 16) & 0x0F);
    out[3] = static_cast<std::uint8_t>(a >> 8);
    out[4] = static_cast<std::uint8_t>(a);
    Send(0x8B);
  }
  // The host's side of a load: runs of 128 blocks, each followed by its address.
  Bytes Load(const Bytes& image, std::uint32_t addressSkew = 0) {
    Send(0x8D);
    std::size_t pos = 0;
    while (true) {
      for (int b = 0; b < 128; ++b) {
        const std::size_t n = std::min<std::size_t>(32, image.size() - std::min(pos, image.size()));
        Block(static_cast<std::uint8_t>(b), image.data() + pos, n);
        pos += n;
      }
      Address(static_cast<std::uint32_t>(pos - 4096) + addressSkew);
      if (pos >= image.size()) break;
    }
    return Send(0x8E);
  }
};

TEST(SimModelLoad, KeepsFullAndPartialRunsAndAnswersTheSumBothWays) {
  // The three sizes cover two full runs, two full runs plus a 100-byte run, and a second run one
  // byte short of full.
  for (std::size_t size : {std::size_t{8192}, std::size_t{8192 + 100}, std::size_t{4096 + 4095}}) {
    SCOPED_TRACE(size);
    ByteHost host;
    const Bytes image = Image(size);
    const Bytes answer = host.Load(image);
    EXPECT_EQ(host.model.LoadImage(), image);
    const std::uint16_t sum = static_cast<std::uint16_t>(SumOf(image));
    EXPECT_EQ(answer[2], sum >> 8);  // high byte first
    EXPECT_EQ(answer[3], sum & 0xFF);
    EXPECT_EQ(answer[5], sum & 0xFF);  // little-endian
    EXPECT_EQ(answer[6], sum >> 8);
  }
}

TEST(SimModelLoad, AWrongRunAddressOrBlockIndexEndsInAMismatch) {
  const Bytes image = Image(8192 + 100);
  const std::uint16_t good = static_cast<std::uint16_t>(SumOf(image));
  {
    // Here the runs are addressed 0, 4096 and 8192, while Load would give 4196 for the last one.
    ByteHost host;  // the last run's address taken as its start, not its end - 4096
    host.Send(0x8D);
    for (std::size_t run = 0; run < 3; ++run) {
      for (int b = 0; b < 128; ++b) {
        // Positions are clamped to the image size, so blocks past the end carry no bytes.
        const std::size_t at = std::min(image.size(), run * 4096 + b * 32);
        host.Block(static_cast<std::uint8_t>(b), image.data() + at,
                   std::min<std::size_t>(32, image.size() - at));
      }
      host.Address(static_cast<std::uint32_t>(run * 4096));
    }
    const Bytes answer = host.Send(0x8E);
    EXPECT_NE(answer[2] << 8 | answer[3], good);
  }
  {
    ByteHost host;
    // A skew of 1 moves every run's address one byte on.
    const Bytes answer = host.Load(image, 1);
    EXPECT_NE(answer[2] << 8 | answer[3], good);
  }
  {
    // Block 6 later overwrites slot 6, so slot 5 is never written.
    ByteHost host;  // block 5 stored at index 6
    host.Send(0x8D);
    for (int b = 0; b < 128; ++b) {
      host.Block(static_cast<std::uint8_t>(b == 5 ? 6 : b), image.data() + b * 32, 32);
    }
    host.Address(0);
    const Bytes answer = host.Send(0x8E);
    // With only one run sent, the right sum is the sum of the first 4096 bytes.
    Bytes first(image.begin(), image.begin() + 4096);
    EXPECT_NE(answer[2] << 8 | answer[3], static_cast<std::uint16_t>(SumOf(first)));
  }
}

TEST(SimModelLoad, SelectsTheChannelAndFindsTheBoardFromTheKthPoll) {
  // Byte 2 of the 0x86 command names the channel. The found value at answer byte 4 stays 0 for the
  // first two 0x88 polls and changes from the third poll on.
  SimModel model(ParseSimSpec("0,board-after=3"));
  Bytes out(65, 0);
  out[1] = 0x86;
  out[2] = 3;
  model.OnOutput(out.data(), out.size());
  EXPECT_EQ(model.SelectedChannel(), 3);
  out[1] = 0x88;
  std::vector<int> found;
  for (int i = 0; i < 4; ++i) found.push_back((*model.OnOutput(out.data(), out.size()))[4]);
  EXPECT_EQ(found, (std::vector<int>{0, 0, 0x46, 0x46}));

  // With board-after=0 the board is never found, however many polls come.
  SimModel never(ParseSimSpec("0,board-after=0"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ((*never.OnOutput(out.data(), out.size()))[4], 0);
}

// ---------------------------------------------------------------- word-coded (variants 1, 2)

struct WordHost {
  // Commands fill a 1025-byte report: the code goes little-endian in bytes 5 to 8, the argument in
  // bytes 9 to 12, and data from byte 13.
  explicit WordHost(const std::string& setup) : model(ParseSimSpec(setup)) {}
  SimModel model;
  Bytes out = Bytes(1025, 0);

  std::optional<Bytes> Send(std::uint32_t code, std::uint32_t arg = 0) {
    for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<std::uint8_t>(code >> (8 * i));
    for (int i = 0; i < 4; ++i) out[9 + i] = static_cast<std::uint8_t>(arg >> (8 * i));
    return model.OnOutput(out.data(), out.size());
  }
  // Each chunk sends up to 256 bytes, with its offset as the argument. For 1000 bytes the chunks
  // start at 0, 256, 512 and 768, and the last carries 232 bytes.
  std::optional<Bytes> Chunk(std::uint32_t code, const Bytes& image, std::uint32_t offset) {
    const std::size_t n = std::min<std::size_t>(256, image.size() - offset);
    std::copy_n(image.begin() + offset, n, out.begin() + 13);
    return Send(code, offset);
  }
};

std::uint32_t Le32At(const Bytes& b, std::size_t at) {
  // The top byte is widened first because a byte promotes to int, and shifting a value of 0x80 or
  // more left by 24 would overflow it.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(SimModelWords, StoresBlocksAtTheirOffsetsNeverPastTheSize) {
  WordHost host("1");
  const Bytes image = Image(1000);
  // 0x11 announces the size, 0x12 sends chunks, and 0x13 answers the sum at byte 9.
  host.Send(0x11, 1000);
  for (std::uint32_t at = 0; at < 1000; at += 256) host.Chunk(0x12, image, at);
  // The last block's stale tail (bytes 232-255) must not count.
  EXPECT_EQ(host.model.ChannelImage(), image);
  EXPECT_EQ(Le32At(*host.Send(0x13, 1000), 9), SumOf(image));
  auto confirm = host.Send(0x14, 1000);
  EXPECT_TRUE(confirm.has_value());

  // Here only 256 of the 512 announced bytes arrive, so the other 256 count as 0xFF each.
  WordHost skipped("1");  // a block never sent reads as erased flash
  skipped.Send(0x11, 512);
  skipped.Chunk(0x12, image, 0);
  EXPECT_EQ(Le32At(*skipped.Send(0x13, 512), 9),
            SumOf(Bytes(image.begin(), image.begin() + 256)) + 256 * 0xFF);
}

TEST(SimModelWords, AnswersTheMaskFromTheKthQueryAndOneSumPerPresentChannel) {
  // The first mask query answers 0, and the second answers 0x05. That mask marks channels 0 and 2,
  // so their sums at bytes 9 and 17 hold the image sum and the others hold 0.
  WordHost host("2,mask=0x05,mask-after=2");
  EXPECT_EQ((*host.Send(0x90))[9], 0);
  EXPECT_EQ((*host.Send(0x90))[9], 0x05);
  const Bytes image = Image(700);
  host.Send(0x91, 700);
  for (std::uint32_t at = 0; at < 700; at += 256) host.Chunk(0x92, image, at);
  const Bytes sums = *host.Send(0x93, 700);
  EXPECT_EQ(Le32At(sums, 9), SumOf(image));
  EXPECT_EQ(Le32At(sums, 13), 0u);
  EXPECT_EQ(Le32At(sums, 17), SumOf(image));
  EXPECT_EQ(Le32At(sums, 21), 0u);

  // With bad-channel=4 and all four channels present, only the fourth sum, at byte 21, is spoiled.
  WordHost bad("1,mask=0x0F,bad-channel=4");
  bad.Send(0x91, 700);
  for (std::uint32_t at = 0; at < 700; at += 256) bad.Chunk(0x92, image, at);
  const Bytes badSums = *bad.Send(0x93, 700);
  EXPECT_EQ(Le32At(badSums, 17), SumOf(image));
  EXPECT_NE(Le32At(badSums, 21), SumOf(image));
}

TEST(SimModelWords, SilentCommandsGetNoAnswerAndIdleEndsWithTheFirstCommand) {
  // The version report carries its three parts at bytes 9 to 11.
  WordHost host("1,silent=0x93,version=4.5.6");
  EXPECT_TRUE(host.model.Idle());
  const Bytes version = host.model.VersionReport();
  EXPECT_EQ(Bytes(version.begin() + 9, version.begin() + 12), (Bytes{4, 5, 6}));
  EXPECT_TRUE(host.Send(0x90).has_value());
  EXPECT_FALSE(host.model.Idle());
  EXPECT_FALSE(host.Send(0x93).has_value());

  // With silent-after=2 the first two commands are answered and every later one gets nothing.
  WordHost quiet("1,silent-after=2");
  EXPECT_TRUE(quiet.Send(0x90).has_value());
  EXPECT_TRUE(quiet.Send(0x90).has_value());
  EXPECT_FALSE(quiet.Send(0x90).has_value());
}

// ---------------------------------------------------------------- the --simulate text

TEST(SimSpec, ReadsEveryKey) {
  const SimOptions o = ParseSimSpec(
      "2,board-after=4,mask=0x0c,mask-after=3,bad-channel=2,silent=0x93,silent-after=7,"
      "drop-after=9,latency-us=1500,out=269,in=25,version=1.2.09,version-every=0");
  EXPECT_EQ(o.Variant, 2);
  EXPECT_EQ(o.BoardAfter, 4u);
  EXPECT_EQ(o.Mask, 0x0Cu);
  EXPECT_EQ(o.MaskAfter, 3u);
  EXPECT_EQ(o.BadChannel, 2);
  EXPECT_EQ(o.Silent, 0x93u);
  EXPECT_EQ(o.SilentAfter, 7u);
  EXPECT_EQ(o.DropAfter, 9u);
  EXPECT_EQ(o.LatencyUs, 1500u);
  EXPECT_EQ(o.OutputLength(), 269);
  EXPECT_EQ(o.InputLength(), 25);
  // Each version part is read as a decimal byte, so "09" becomes 9.
  EXPECT_EQ(Bytes(o.Version, o.Version + 3), (Bytes{1, 2, 9}));  // decimal, leading zero
  EXPECT_EQ(o.VersionEveryMs, 0u);
  EXPECT_EQ(ParseSimSpec("1,mask=010").Mask, 10u);  // a leading zero is no octal prefix
}

TEST(SimSpec, RefusesBadTextNamingTheBadPart) {
  struct Case {
    const char* setup;
    const char* mentions;
  };
  // These cases cover an empty setup, an unknown variant, a key without a value, an unknown key, a
  // mask over one byte, a negative count, a channel past the fourth, an input length below 2, and
  // a version with other than three parts or a part over 255.
  const Case cases[] = {
      {"", "empty"},
      {"3", "'3'"},
      {"0,mask", "'mask'"},
      {"0,colour=red", "'colour'"},
      {"0,mask=0x100", "'0x100'"},
      {"0,board-after=-1", "'-1'"},
      {"0,bad-channel=5", "'5'"},
      {"0,latency-us=abc", "'abc'"},
      {"0,in=1", "'in'"},
      {"1,version=1.2", "'1.2'"},
      {"1,version=1.2.3.4", "'1.2.3.4'"},
      {"1,version=1.2.256", "'256'"},
      {"0,mask=", "'mask'"},
      {"0,mask=5,", "trailing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    // Only invalid_argument is caught; any other exception ends the test as an error.
    try {
      ParseSimSpec(c.setup);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
}

// ---------------------------------------------------------------- the device around the model

TEST(SimDeviceDrop, LeavesAfterTheNthReportAndAtOnceForZero) {
  // The loop allows four exchanges and stops at the first read that fails. So drop-after=0
  // delivers none, drop-after=2 delivers exactly two, and both end with the device gone.
  for (std::uint32_t n : {0u, 2u}) {
    SCOPED_TRACE(n);
    SimDevice device(ParseSimSpec("0,drop-after=" + std::to_string(n)), "sim:0");
    Bytes in(65, 0), out(65, 0);
    out[1] = 0x80;
    std::uint32_t delivered = 0;
    for (int i = 0; i < 4; ++i) {
      device.Write(out.data(), out.size());
      if (!device.StartRead(in.data(), in.size())) break;
      if (device.WaitRead(std::chrono::milliseconds(100)) != ReadWait::Completed) break;
      ++delivered;
    }
    EXPECT_EQ(delivered, n);
    EXPECT_TRUE(device.Gone());
  }
}

}  // namespace
}  // namespace lumiset

namespace lumiset {
namespace {

// The descriptor a gadget presents must give the host the lengths the model answers with:
// the kernel sizes its reads and writes from it, and the hidapi backend its Caps.
TEST(SimReportDescriptor, GivesTheModelsReportLengthsUnnumbered) {
  struct Case {
    const char* device;  // the simulated device, as --simulate takes it
    std::uint32_t in, out;
  };
  // Variant 0 answers with 65 bytes and variants 1 and 2 with 1025, unless in or out set the
  // lengths. The descriptor must report the same lengths and use no report numbers.
  for (const Case& c : {Case{"0", 65, 65}, Case{"1", 1025, 1025}, Case{"2", 1025, 1025},
                        Case{"1,in=33,out=300", 33, 300}, Case{"0,in=2,out=256", 2, 256}}) {
    const std::vector<std::uint8_t> d = SimReportDescriptor(ParseSimSpec(c.device));
    const ReportLengths lengths = ParseReportDescriptor(d.data(), d.size());
    EXPECT_EQ(lengths.Input, c.in) << c.device;
    EXPECT_EQ(lengths.Output, c.out) << c.device;
    EXPECT_FALSE(lengths.Numbered) << c.device;
    EXPECT_FALSE(lengths.Malformed) << c.device;
  }
}

}  // namespace
}  // namespace lumiset
