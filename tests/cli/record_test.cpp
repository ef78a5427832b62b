// The record's renderings of names and times: JSON that stays valid UTF-8 whatever the bytes,
// names that cannot drive a terminal, and UTC times across leap days and centuries.
#include <gtest/gtest.h>

#include "cli/outcome.h"

namespace lumiset::testing {
namespace {

TEST(Record, NamesInJsonAndOnATerminal) {
  struct Case {
    std::string name, json, printed;
  } cases[] = {
      {"fw.BIN", "\"fw.BIN\"", "fw.BIN"},
      {"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80.BIN", "\"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80.BIN\"",
       "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80.BIN"},  // valid 2- and 4-byte sequences pass
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\"",
       "a\\xffb"},                                                    // a stray byte
      {"a\xC0\xAF", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\"", "a\\xc0\\xaf"},  // an overlong '/'
      {"a\xED\xA0\x80", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
       "a\\xed\\xa0\\x80"},                                           // a surrogate
      {"a\xE2\x82", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\"", "a\\xe2\\x82"},  // cut short at the end
      {"\x1B[31mred", "\"\\u001b[31mred\"", "\\x1b[31mred"},
      {"c1\xC2\x9B"
       "2J",
       "\"c1\xC2\x9B"
       "2J\"",
       "c1\\xc2\\x9b2J"},  // CSI as a C1 control
      {"tab\tquote\"back\\", "\"tab\\tquote\\\"back\\\\\"", "tab\\x09quote\"back\\\\"},
      {"del\x7F", "\"del\\u007f\"", "del\\x7f"},
  };
  for (const Case& c : cases) {
    std::string json;
    cli::AppendJsonString(json, c.name);
    EXPECT_EQ(json, c.json) << c.printed;
    EXPECT_EQ(cli::Printable(c.name), c.printed);
  }
}

TEST(Record, TimesAreUtcIso8601WithMilliseconds) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951825600123, "2000-02-29T12:00:00.123Z"},
      {4107542399999, "2100-02-28T23:59:59.999Z"},
      {4107542400000, "2100-03-01T00:00:00.000Z"},  // 2100 is no leap year
      {1797499552345, "2026-12-17T09:25:52.345Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(cli::IsoUtc(ms), text) << ms;
}

}  // namespace
}  // namespace lumiset::testing
