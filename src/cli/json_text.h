// The JSON library as the records use it: one line; strings valid UTF-8 whatever the bytes (a
// byte that is not part of valid UTF-8 becomes U+FFFD, one for each byte); every control
// character, DEL included, as \u00XX except \n, \r and \t; a number under the key "seconds"
// with exactly three decimals.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace lumiset::cli {

using Json = nlohmann::ordered_json;

// A string value: bytes that are not valid UTF-8 replaced.
Json JsonString(const std::string& s);
// One line, no newline.
std::string JsonLine(const Json& value);

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
std::size_t Utf8Length(const std::string& s, std::size_t i);

}  // namespace lumiset::cli
