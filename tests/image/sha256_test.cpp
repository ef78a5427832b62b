// SHA-256 against the published test vectors, at every split of the input into two pieces
// (the block buffer's edges), and two images the byte sum cannot tell apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/sha256.h"

namespace lumiset {
namespace {

// Formats each of the 32 digest bytes as two lowercase hex digits, giving the 64-character form
// the published vectors use; the 3-byte buffer holds two digits plus the terminator.
std::string Hex(const std::array<std::uint8_t, 32>& digest) {
  std::string text;
  char two[3];
  for (const std::uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

// Views the string's characters as bytes without copying, so the pointer is valid only while the
// string lives.
const std::uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

TEST(Sha256, PublishedVectorsAtEverySplit) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(Sha256Hex(Bytes(input), input.size()), want) << input.size();
    // The million-byte case is checked only in one piece. Shorter inputs are split at every
    // position from 0 to size, including an empty first or last piece, so a partial block must
    // carry across Add calls; "abc" runs splits 0, 1, 2 and 3.
    if (input.size() > 200) continue;
    for (std::size_t split = 0; split <= input.size(); ++split) {
      Sha256 sha;
      sha.Add(Bytes(input), split);
      sha.Add(Bytes(input) + split, input.size() - split);
      EXPECT_EQ(Hex(sha.Finish()), want) << input.size() << " split at " << split;
    }
  }
  // Lengths around the padding's edge (55, 56, 63, 64 bytes) agree between one piece and many.
  for (std::size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u}) {
    const std::string input(n, 'x');
    Sha256 sha;
    // One byte per Add makes every block fill across many calls; with n = 64 the block fills
    // exactly on the last byte before Finish pads.
    for (const char& c : input) sha.Add(reinterpret_cast<const std::uint8_t*>(&c), 1);
    EXPECT_EQ(Hex(sha.Finish()), Sha256Hex(Bytes(input), n)) << n;
  }
  // 56 bytes is the shortest input whose padding (the 0x80 byte and the 8-byte length) no longer
  // fits in one 64-byte block, so this pins the two-block case to a fixed digest rather than only
  // comparing two paths.
  EXPECT_EQ(Sha256Hex(Bytes(std::string(56, 'a')), 56),
            "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
}

TEST(Sha256, TellsSwappedBytesApart) {
  // Both sum to 10 and differ only in order.
  const std::vector<std::uint8_t> a{1, 2, 3, 4}, b{2, 1, 3, 4};
  EXPECT_NE(Sha256Hex(a.data(), a.size()), Sha256Hex(b.data(), b.size()));
}

}  // namespace
}  // namespace lumiset
