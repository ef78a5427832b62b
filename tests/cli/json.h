// A reader for the flat JSON objects lumiset-flash prints (strings, numbers, null, booleans),
// strict enough that a malformed line fails the test.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumiset::testing {

struct JsonValue {
  enum Kind { String, Number, Null, Bool } kind = Null;
  std::string text;  // the string's contents, or the literal as written
};
using JsonObject = std::map<std::string, JsonValue>;

// Nothing when the text is not exactly one object (or, for the array form, one array of them).
std::optional<JsonObject> ParseJsonObject(const std::string& text);
std::optional<std::vector<JsonObject>> ParseJsonArray(const std::string& text);

}  // namespace lumiset::testing
