// Report lengths from descriptors shaped like real devices', and robustness against
// descriptors that are cut short or are not descriptors at all.
#include "link/hidapi/report_descriptor.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace lumiset {
namespace {

using Bytes = std::vector<std::uint8_t>;

ReportLengths Parse(const Bytes& d) {
  return ParseReportDescriptor(d.data(), d.size());
}

// A vendor-defined device with one 64-byte input and one 64-byte output report.
const Bytes kVendor64 = {
    0x06, 0x00, 0xFF,  // Usage Page (Vendor 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x40,        //   Report Count (64)
    0x09, 0x01,        //   Usage (1)
    0x81, 0x02,        //   Input (Data, Var, Abs)
    0x95, 0x40,        //   Report Count (64)
    0x09, 0x01,        //   Usage (1)
    0x91, 0x02,        //   Output (Data, Var, Abs)
    0xC0,              // End Collection
};

struct Case {
  const char* name;
  Bytes descriptor;
  std::uint32_t input;
  std::uint32_t output;
  bool numbered;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Lengths : public ::testing::TestWithParam<Case> {};

TEST_P(Lengths, LongestReportPlusTheIdByte) {
  const Case& c = GetParam();
  const ReportLengths r = Parse(c.descriptor);
  EXPECT_EQ(r.Input, c.input);
  EXPECT_EQ(r.Output, c.output);
  EXPECT_EQ(r.Numbered, c.numbered);
  EXPECT_FALSE(r.Malformed);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, Lengths,
    ::testing::Values(
        Case{"Vendor64", kVendor64, 65, 65, false},
        // Several report IDs of different sizes; the feature report is the longest of all
        // but is no input or output report.
        Case{"NumberedReports",
             {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08,  //
              0x85, 0x01, 0x95, 0x08, 0x81, 0x02,                    // ID 1: in 8
              0x85, 0x02, 0x95, 0x20, 0x81, 0x02,                    // ID 2: in 32
              0x95, 0x10, 0x91, 0x02,                                //       out 16
              0x85, 0x03, 0x95, 0x3F, 0x91, 0x02,                    // ID 3: out 63
              0x85, 0x04, 0x96, 0xC8, 0x00, 0xB1, 0x02,              // ID 4: feature 200
              0xC0},
             33,
             64,
             true},
        // Mouse-like: 3 button bits, 5 padding bits, X and Y bytes, a 16-bit wheel = 5 bytes
        // in; 5 LED bits and 3 padding bits = 1 byte out.
        Case{"MixedSizesInOneReport",
             {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01,  //
              0x75, 0x01, 0x95, 0x03, 0x81, 0x02,  // buttons
              0x75, 0x05, 0x95, 0x01, 0x81, 0x03,  // padding
              0x75, 0x08, 0x95, 0x02, 0x81, 0x06,  // X, Y
              0x75, 0x10, 0x95, 0x01, 0x81, 0x06,  // wheel
              0x75, 0x01, 0x95, 0x05, 0x91, 0x02,  // LEDs
              0x75, 0x03, 0x95, 0x01, 0x91, 0x03,  // padding
              0xC0},
             6,
             2,
             false},
        // Bits that do not fill the last byte still take it.
        Case{"PartialByteRoundsUp", {0x75, 0x04, 0x95, 0x03, 0x81, 0x02}, 3, 0, false},
        // Push keeps size 8 / count 64 across a 2 x 16-bit item; Pop brings them back.
        Case{"PushPop",
             {0x75, 0x08, 0x95, 0x40,              //
              0xA4,                                // Push
              0x75, 0x10, 0x95, 0x02, 0x81, 0x02,  // 32 bits in
              0xB4,                                // Pop
              0x81, 0x02,                          // 512 bits in
              0x91, 0x02},                         // 512 bits out
             69,
             65,
             false},
        // Pop also restores the report ID: the second input item belongs to report 1 again.
        Case{"PushPopRestoresReportId",
             {0x75, 0x08, 0x85, 0x01, 0x95, 0x04, 0x81, 0x02,  // ID 1: 4 bytes
              0xA4, 0x85, 0x02, 0x95, 0x06, 0x81, 0x02, 0xB4,  // ID 2: 6 bytes
              0x81, 0x02},                                     // ID 1: 4 more
             9,
             0,
             true},
        // A long item (0xFE, size, tag, data) is skipped whole.
        Case{"LongItemSkipped",
             {0xFE, 0x03, 0x10, 0x81, 0x02, 0x91, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02},
             3,
             0,
             false},
        Case{"Empty", {}, 0, 0, false}),
    [](const auto& info) { return info.param.name; });

// Each prefix in its own exact-size allocation, so a read past the end trips the sanitizer.
ReportLengths ParseExact(const std::uint8_t* data, std::size_t size) {
  auto copy = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
  std::copy_n(data, size, copy.get());
  return ParseReportDescriptor(copy.get(), size);
}

TEST(Lengths, TruncatedDescriptorsStopAtTheCut) {
  // Cut inside Logical Maximum's data: flagged, and nothing was counted yet.
  const ReportLengths insideItem = ParseExact(kVendor64.data(), 11);
  EXPECT_TRUE(insideItem.Malformed);
  EXPECT_EQ(insideItem.Input, 0u);
  // Cut right after the Input item: the input report is known, the output is not.
  const ReportLengths afterInput = ParseExact(kVendor64.data(), 20);
  EXPECT_FALSE(afterInput.Malformed);
  EXPECT_EQ(afterInput.Input, 65u);
  EXPECT_EQ(afterInput.Output, 0u);
  // A long item whose data runs past the end.
  const Bytes longCut = {0xFE, 0x10, 0x00, 0x01};
  EXPECT_TRUE(Parse(longCut).Malformed);

  for (std::size_t n = 0; n <= kVendor64.size(); ++n) {
    const ReportLengths r = ParseExact(kVendor64.data(), n);
    EXPECT_LE(r.Input, 65u) << n;
    EXPECT_LE(r.Output, 65u) << n;
  }
}

TEST(Lengths, BrokenStructureIsFlagged) {
  EXPECT_TRUE(Parse({0xB4, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}).Malformed);  // Pop, no Push
  Bytes deep(1000, 0xA4);                                                    // Push after Push
  EXPECT_TRUE(Parse(deep).Malformed);
}

TEST(Lengths, HugeCountsSaturateInsteadOfWrapping) {
  // 2^29 items of 8 bits are 2^32 bits: a 32-bit sum would wrap to a tiny report.
  const ReportLengths r =
      Parse({0x75, 0x08, 0x97, 0x00, 0x00, 0x00, 0x20, 0x81, 0x02,  //
             0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x91, 0x02, 0x91, 0x02});
  EXPECT_EQ(r.Input, (1u << 29) + 1);
  EXPECT_EQ(r.Output, UINT32_MAX);
}

TEST(Lengths, GarbageNeverReadsPastTheEndOrHangs) {
  // Items are found from the start, so a prefix holds a subset of the whole's items and can
  // never come out longer; the exact-size copies let the sanitizer catch any overread.
  std::mt19937 gen(7);
  for (int i = 0; i < 2000; ++i) {
    Bytes junk(gen() % 48);
    for (auto& b : junk) b = static_cast<std::uint8_t>(gen());
    const ReportLengths whole = ParseExact(junk.data(), junk.size());
    for (std::size_t n = 0; n < junk.size(); ++n) {
      const ReportLengths part = ParseExact(junk.data(), n);
      ASSERT_LE(part.Input, whole.Input) << i << " " << n;
      ASSERT_LE(part.Output, whole.Output) << i << " " << n;
    }
  }
}

}  // namespace
}  // namespace lumiset
