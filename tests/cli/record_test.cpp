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

namespace lumiset::testing {
namespace {

// The record as documented, byte for byte: every field in its place, the seconds with three
// decimals, the checksum in upper-case hex, names made valid UTF-8, controls escaped.
TEST(Record, JsonByteForByte) {
  cli::Record r;
  r.Outcome = cli::Result::Done;
  r.Message = "Process Done!! [ 2s ]";
  r.Device = "/dev/hidraw3";
  r.Serial = "A1B2C3";
  r.Port = "1-4.2";
  r.Product = "Lumiset";
  r.Variant = 1;
  r.Flow = 'D';
  r.Target = "CH1+CH3";
  r.Image = "firmware.BIN";
  r.Bytes = 1048576;
  r.Checksum = 0x07F584CC;
  r.StartedMs = 1797499512345;
  r.EndedMs = 1797499515237;
  r.Seconds = 2.8916;
  r.RunId = "20261217T090512Z-4f3a9c1e";
  r.Update = 0;
  r.Trace = "traces/0.trace";
  r.ImageSha256 = std::string(64, 'a');
  r.DeviceVersion = "1.2a";
  r.Station = "rack-7";
  r.Operator = "ann";
  r.Attempt = 1;
  const std::string tool =
      std::string(cli::ToolName()) + "\",\"tool_version\":\"" + cli::ToolVersion();
  EXPECT_EQ(
      cli::ToJson(r),
      R"({"record_version":2,"result":"done","message":"Process Done!! [ 2s ]","exit_code":0,)"
      R"("reason":null,"device":"/dev/hidraw3","serial":"A1B2C3","port":"1-4.2",)"
      R"("product":"Lumiset","variant":1,"flow":"D","target":"CH1+CH3","image":"firmware.BIN",)"
      R"("bytes":1048576,"checksum":"07F584CC","started":"2026-12-17T09:25:12.345Z",)"
      R"("ended":"2026-12-17T09:25:15.237Z","seconds":2.892,"tool":")" +
          tool +
          R"(","run_id":"20261217T090512Z-4f3a9c1e","update":0,"trace":"traces/0.trace",)"
          R"("image_sha256":")" +
          std::string(64, 'a') +
          R"(","device_version":"1.2a","station":"rack-7","operator":"ann","attempt":1,)"
          R"("warning":null})");

  cli::Record bare;
  bare.Outcome = cli::Result::Usage;
  bare.Message = "bad \x01\b\f\x7F \xC3(";
  bare.Seconds = 12.0;
  EXPECT_EQ(cli::ToJson(bare),
            R"({"record_version":2,"result":"usage","message":"bad \u0001\u0008\u000c\u007f )"
            "\xEF\xBF\xBD"
            R"((","exit_code":64,"reason":null,"device":null,"serial":null,"port":null,)"
            R"("product":null,"variant":null,"flow":null,"target":null,"image":null,"bytes":null,)"
            R"("checksum":null,"started":null,"ended":null,"seconds":12.000,"tool":")" +
                tool +
                R"(","run_id":"","update":null,"trace":null,"image_sha256":null,)"
                R"("device_version":null,"station":"","operator":null,"attempt":null,)"
                R"("warning":null})");
}

}  // namespace
}  // namespace lumiset::testing
