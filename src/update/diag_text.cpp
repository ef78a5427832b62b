/*
 * Converts text between UTF-8 and a zero-terminated 4096-unit UTF-16 buffer. Utf8ToDiagText
 * decodes code points with DecodeUtf8 and stores each as one unit or a surrogate pair.
 * DiagTextToUtf8 joins pairs back and encodes them with AppendUtf8. A line sent through both comes
 * back cut at 4095 units, with malformed bytes and lone surrogates as U+FFFD.
 */
#include "update/diag_text.h"

#include <cstdint>

namespace lumiset {

namespace {

// Decodes one code point at text[i]; advances i. Malformed input gives U+FFFD and one byte.
char32_t DecodeUtf8(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  int extra = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // text.size() - i counts b0 and the bytes after it, so it must exceed extra. A lead 0xE2 with
  // only one byte after it gives U+FFFD.
  if (text.size() - i <= static_cast<std::size_t>(extra)) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the next call starts again at the byte that broke the
      // sequence.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by extra, this rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so it
  // gives U+FFFD.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += extra + 1;
  return cp;
}

// The four-byte branch covers values up to 0x10FFFF, the largest either converter produces.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

void Utf8ToDiagText(std::string_view text, std::array<char16_t, 4096>& buf) {
  const std::size_t limit = buf.size() - 1;
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size() && n < limit) {
    const char32_t cp = DecodeUtf8(text, i);
    if (cp >= 0x10000) {
      // A pair needs two units. With one slot left the loop stops rather than write half a pair.
      if (n + 2 > limit) break;
      // For U+1F600, cp - 0x10000 = 0xF600, giving 0xD83D here and 0xDE00 next.
      buf[n++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      buf[n++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      buf[n++] = static_cast<char16_t>(cp);
    }
  }
  // n never exceeds limit (4095), so the terminator always fits.
  buf[n] = 0;
}

std::string DiagTextToUtf8(const std::array<char16_t, 4096>& buf) {
  std::string out;
  for (std::size_t i = 0; i < buf.size() && buf[i] != 0; ++i) {
    char32_t cp = buf[i];
    // The i + 1 bound keeps the read of the low unit inside the buffer.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < buf.size() && buf[i + 1] >= 0xDC00 &&
        buf[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (buf[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace lumiset
