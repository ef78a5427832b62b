// Conversion between the memo's UTF-8 lines and the 16-bit scratch buffer every diagnostic
// line passes through (4095 characters and a terminating zero).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace lumiset {

// Writes text into buf as UTF-16, cut at buf.size() - 1 units, zero-terminated. A malformed
// sequence becomes U+FFFD; a surrogate pair is never split at the cut.
void Utf8ToDiagText(std::string_view text, std::array<char16_t, 4096>& buf);
// The text of buf up to its first zero, as UTF-8.
std::string DiagTextToUtf8(const std::array<char16_t, 4096>& buf);

}  // namespace lumiset
