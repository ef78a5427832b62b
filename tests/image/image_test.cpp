// The image in memory, its checksum and summary texts, and the checks Start makes on a name
// and a size.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>

#include "image/file_name.h"
#include "image/image_stream.h"
#include "image/image_summary.h"
#include "support/harness.h"

namespace lumiset::testing {
namespace {

// The checksum is the byte sum modulo 2^32, printed as high then low 16-bit half in hex. For
// example, 70000 × 255 = 17850000 = 0x01105E90, giving "0110 5E90". 16843009 × 255 = 0xFFFFFFFF,
// and one byte more gives 4294967550, which is 254 = 0xFE after the wrap.
TEST(ImageChecksum, SumsBytesModulo2To32AndPrintsBothHalves) {
  struct Case {
    std::size_t count;
    const char* text;
  } cases[] = {
      {0, "0000 0000"},        {70000, "0110 5E90"},
      {8421505, "8000 007F"},  // past 0x7FFFFFFF: still four digits a half
      {16843009, "FFFF FFFF"}, {16843010, "0000 00FE"},  // one more byte wraps
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> ff(c.count, 0xFF);
    EXPECT_EQ(ChecksumText(ChecksumOf(ff.data(), ff.size())), c.text) << c.count;
  }
  // A raw value is padded to four hex digits in each half.
  EXPECT_EQ(ChecksumText(6), "0000 0006");
}

TEST(ImageStream, ReadsSequentiallyAndStopsAtTheEnd) {
  ImageStream s;
  s.Assign({1, 2, 3, 4, 5});
  std::uint8_t buf[4] = {9, 9, 9, 9};
  EXPECT_EQ(s.Read(buf, 3), 3u);
  EXPECT_EQ(s.Position(), 3u);
  // buf[2] still holds 3 from the first read.
  EXPECT_EQ(s.Read(buf, 4), 2u);  // fewer at the end; the rest of buf untouched
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(buf[1], 5);
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(s.Read(buf, 4), 0u);
  EXPECT_EQ(s.Position(), 5u);
}

TEST(ImageStream, LoadFailuresLeaveItEmptyWithAClearMessage) {
  TempDir dir;
  ImageStream s;
  // Preloaded so the test can see that a failed load empties the stream.
  s.Assign({1, 2, 3});
  const std::string missing = (dir.path / "nothere.BIN").string();
  try {
    s.LoadFromFile(missing);
    FAIL() << "no error";
  } catch (const ImageLoadError& e) {
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
  }
  EXPECT_EQ(s.Size(), 0u);
  // A folder path is refused as well.
  EXPECT_THROW(s.LoadFromFile(dir.path.string()), ImageLoadError);  // a folder
#ifndef _WIN32
  const std::string fifo = (dir.path / "pipe.BIN").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(s.LoadFromFile(fifo), ImageLoadError);  // would block forever if opened
  if (::geteuid() != 0) {                              // root reads anything
    const std::string locked = dir.Write("locked.BIN", {1, 2});
    ::chmod(locked.c_str(), 0);
    EXPECT_THROW(s.LoadFromFile(locked), ImageLoadError);
  }
#endif
  const std::string good = dir.Write("good.BIN", {7, 8, 9});
  s.LoadFromFile(good);
  EXPECT_EQ(s.Size(), 3u);
  EXPECT_EQ(s.Data()[2], 9);
}

// Only the text after the last dot counts, and a '/', '\' or ':' after that dot means there is no
// extension. A trailing space fails, a bare ".bin" passes, and non-ASCII bytes never match a
// letter.
TEST(BinExtension, LastDotDecidesAndOnlyAsciiLettersFold) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"/a/fw.BIN", true},        {"/a/fw.bin", true},
      {"/a/fw.Bin", true},        {"", false},
      {"/a/fw", false},           {"/a/fw.bin.old", false},
      {"/a/fw.bin/image", false}, {"C:\\x.bin\\image", false},
      {"C:x.bin:y", false},       {"/a/fw.BIN ", false},
      {"/a/.bin", true},          {"/a/fw.b\xC4\xB0N", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasBinExtension(c.name), c.ok) << c.name;
}

// Below 393216 bytes, variant 0 starts at step 1 and variant 1 at 201; from 393216 on, they start
// at 100 and 300. Variant 2 refuses size 0. For variant 0, 0xFFFFF + 4096 = 1052671 is the largest
// accepted size; one more byte is FileTooLarge. Variant 1 is not refused even at 2^32.
TEST(FlowChoice, SizeAndVariantPickTheFlow) {
  struct Case {
    std::uint64_t size;
    int variant;
    FlowRefusal refusal;
    int step;
  } cases[] = {
      {0, 0, FlowRefusal::None, 1},
      {393215, 0, FlowRefusal::None, 1},
      {393216, 0, FlowRefusal::None, 100},
      {0, 1, FlowRefusal::None, 201},
      {393215, 1, FlowRefusal::None, 201},
      {393216, 1, FlowRefusal::None, 300},
      {0, 2, FlowRefusal::FileNotCorrect, 0},
      {393216, 2, FlowRefusal::None, 300},
      // flow B's last run address must fit 20 bits: size - 4096 <= 0xFFFFF
      {0xFFFFF + 4096, 0, FlowRefusal::None, 100},
      {0xFFFFF + 4097, 0, FlowRefusal::FileTooLarge, 0},
      {0x100000000ull, 1, FlowRefusal::None, 300},
  };
  for (const Case& c : cases) {
    const FlowChoice f = ChooseFlow(c.size, c.variant);
    // A refused choice has step 0.
    EXPECT_EQ(f.Refusal, c.refusal) << c.size << " v" << c.variant;
    EXPECT_EQ(f.FirstStep, c.step) << c.size << " v" << c.variant;
  }
}

TEST(SummaryTexts, DateHasTwoSecondResolutionAndNoTimeAtMidnight) {
  CLocaleDateTimeFormat f;
  EXPECT_EQ(DateTimeText({2026, 3, 4, 0, 0, 0}, f), "03/04/26");
  // One second past midnight already shows the time; only exactly 00:00:00 drops it.
  EXPECT_EQ(DateTimeText({2026, 3, 4, 0, 0, 1}, f), "03/04/26 00:00:01");
  EXPECT_EQ(DateTimeText({2026, 12, 31, 23, 59, 58}, f), "12/31/26 23:59:58");
  // A local-time odd second shows as the even one below it.
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 5;
  tm.tm_mday = 7;
  tm.tm_hour = 10;
  tm.tm_min = 20;
  tm.tm_sec = 31;
  tm.tm_isdst = -1;
  // 31 seconds show as 30.
  EXPECT_EQ(EntryDateText(std::mktime(&tm), f), "06/07/26 10:20:30");
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 1;  // cut to exactly midnight: date only
  EXPECT_EQ(EntryDateText(std::mktime(&tm), f), "06/07/26");
}

// Only the low 32 bits are kept, read as signed: 0x80000000 gives -2147483648 and 0x100000005
// gives 5.
TEST(SummaryTexts, SizeIsTheLow32BitsSigned) {
  EXPECT_EQ(EntrySizeText(0), "0");
  EXPECT_EQ(EntrySizeText(70000), "70000");
  EXPECT_EQ(EntrySizeText(0x80000000ull), "-2147483648");
  EXPECT_EQ(EntrySizeText(0x100000005ull), "5");
}

TEST(FileEntry, RegularFilesFitTheSummaryMaskOtherEntriesDoNot) {
  TempDir dir;
  const std::string file = dir.Write("a.BIN", std::vector<std::uint8_t>(10));
  auto e = FindFileEntry(file);
  ASSERT_TRUE(e);
  // A regular file's attributes have no bits outside SummaryMask.
  EXPECT_EQ(e->Attributes & ~attr::SummaryMask, 0u);
  EXPECT_EQ(e->Size, 10u);
  // A missing file gives an empty result.
  EXPECT_FALSE(FindFileEntry((dir.path / "none.BIN").string()));
#ifdef _WIN32
  // The system's own attribute word, whatever it holds (Wine keeps no archive bit, so a
  // normal-only file cannot be made here).
  const std::wstring wide = WideFromUtf8(file);
  ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
  e = FindFileEntry(file);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Attributes, GetFileAttributesW(wide.c_str()));
  EXPECT_NE(e->Attributes & attr::ReadOnly, 0u);
  EXPECT_EQ(FindFileEntry(dir.path.string())->Attributes & attr::Directory, attr::Directory);
  SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_ARCHIVE);  // so the folder can go
#else
  const std::string fifo = (dir.path / "pipe.BIN").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  e = FindFileEntry(fifo);
  ASSERT_TRUE(e);
  // A FIFO carries bits outside the mask, so it cannot pass for a regular file.
  EXPECT_NE(e->Attributes & ~attr::SummaryMask, 0u);
#endif
}

TEST(FileEntry, NonAsciiNameLoadsAndGivesItsLastWriteTime) {
  TempDir dir;
  const std::string file = dir.Write("fw-\xC3\xA4\xE6\x97\xA5\xE6\x9C\xAC.BIN", {1, 2, 3, 4});
  // The name holds non-ASCII UTF-8 bytes, so this checks that PathFromUtf8 finds the file TempDir
  // wrote.
  ASSERT_TRUE(std::filesystem::exists(PathFromUtf8(file)));
  // 2026-06-07 10:20:31 UTC
  constexpr std::time_t kWritten = 1780827631;
  const auto sys = std::chrono::system_clock::from_time_t(kWritten);
  // The time is set through file_clock, so FindFileEntry must convert it back to time_t exactly,
  // with no offset between the clocks.
  std::filesystem::last_write_time(PathFromUtf8(file), std::chrono::file_clock::from_sys(sys));
  const auto e = FindFileEntry(file);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Size, 4u);
  EXPECT_EQ(e->LastWrite, kWritten);
  ImageStream s;
  // The same non-ASCII name loads through ImageStream too.
  s.LoadFromFile(file);
  EXPECT_EQ(s.Size(), 4u);
}

}  // namespace
}  // namespace lumiset::testing
