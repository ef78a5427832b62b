#include "cli/json_text.h"

#include <cstdio>
#include <cstdlib>

namespace lumiset::cli {

std::size_t Utf8Length(const std::string& s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the string counts as invalid, so each of its bytes gets its
  // own replacement.
  if (i + n > s.size()) return 0;
  // The lead byte keeps its low 7-n bits: for 0xC3 0xA9, n is 2, 0xC3 & 0x1F is 3, and 3<<6 | 0x29
  // gives U+00E9.
  unsigned code = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(i + k) & 0x3F);
  }
  // No overlong forms, no surrogates, nothing past U+10FFFF.
  if (code < min || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return n;
}

Json JsonString(const std::string& s) {
  std::string valid;
  valid.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8Length(s, i);
    if (n == 0) {
      valid += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
      // Only one byte is skipped, so the next byte is checked afresh: 0xC3 followed by 'A' gives
      // U+FFFD and then 'A'.
      ++i;
    } else {
      valid.append(s, i, n);
      i += n;
    }
  }
  return valid;
}

std::string JsonLine(const Json& value) {
  // The library writes \b and \f short and DEL as it is, and numbers as short as they round
  // trip; one pass over its text gives the records' own forms.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 16);
  bool inString = false;
  std::size_t stringStart = 0;
  bool secondsNext = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Inside the library's text a backslash always has its escape letter after it. Copying the
        // pair together keeps an escaped quote from ending the string.
        const char e = text[++i];
        if (e == 'b') {
          out += "\\u0008";
        } else if (e == 'f') {
          out += "\\u000c";
        } else {
          out += '\\';
          out += e;
        }
        continue;
      }
      if (c == '\x7F') {
        out += "\\u007f";
        continue;
      }
      out += c;
      if (c == '"') {
        inString = false;
        // A key is followed by ':'.
        secondsNext = text.compare(stringStart, i - stringStart, "seconds") == 0 &&
                      i + 1 < text.size() && text[i + 1] == ':';
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      stringStart = i + 1;
      out += c;
      continue;
    }
    if (secondsNext && (c == '-' || (c >= '0' && c <= '9'))) {
      char* end = nullptr;
      const double seconds = std::strtod(text.c_str() + i, &end);
      char formatted[64];
      std::snprintf(formatted, sizeof formatted, "%.3f", seconds);
      out += formatted;
      // The loop's ++i resumes just past the number, so 12.5 comes out as 12.500.
      i = static_cast<std::size_t>(end - text.c_str()) - 1;
      secondsNext = false;
      continue;
    }
    // The flag outlives only the ':' after the key, since a compact dump has no spaces. A null
    // value clears it.
    if (c != ':') secondsNext = false;
    out += c;
  }
  return out;
}

}  // namespace lumiset::cli
