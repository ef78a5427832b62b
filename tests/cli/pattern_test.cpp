// Serial-number patterns: each rule, and the cases a hand-written matcher gets wrong
// (backtracking stars, sets with ']' and '-', unclosed sets, escapes).
#include <gtest/gtest.h>

#include "cli/pattern.h"

namespace lumiset::testing {
namespace {

// Each row gives the verdict the matcher must reach; "*AB" on "AAAB" is true only if a star that
// first takes nothing can later take "AA", and "[" and "[ab" match themselves, so an unclosed set
// is expected to be read as plain characters.
TEST(Pattern, ShellStyleMatching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"A1B2", "A1B2", true},    {"A1B2", "A1B3", false},
      {"A1B2", "a1b2", false},   {"A1*", "A1", true},
      {"A1*", "A1XYZ", true},    {"A1*", "B1XYZ", false},
      {"*", "", true},           {"", "", true},
      {"", "x", false},          {"A?C", "ABC", true},
      {"A?C", "AC", false},      {"*B*B", "xBxxB", true},
      {"*AB", "AAAB", true},     {"a*b*c", "abxbxc", true},
      {"a*b*c", "abxbx", false}, {"[AB]7", "B7", true},
      {"[AB]7", "C7", false},    {"[!AB]7", "C7", true},
      {"[^AB]7", "A7", false},   {"SN[0-9][0-9]", "SN42", true},
      {"SN[0-9]", "SNx", false}, {"[]]x", "]x", true},
      {"[a-]", "-", true},       {"[", "[", true},
      {"[ab", "[ab", true},      {"\\*", "*", true},
      {"\\*", "x", false},       {"A\\?", "A?", true},
      {"[\\]]", "]", true},      {"**A", "A", true},
      {"A*", "B", false},        {"*?", "", false},
  };
  // The message names both pattern and text, so a failing row can be found in the table.
  for (const Case& c : cases) {
    EXPECT_EQ(cli::MatchesPattern(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  }
  // A '-' outside brackets leaves a serial number plain, while a '*' makes it a pattern.
  EXPECT_FALSE(cli::IsPattern("A1B2-7"));
  EXPECT_TRUE(cli::IsPattern("A1*"));
}

}  // namespace
}  // namespace lumiset::testing
