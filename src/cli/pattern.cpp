#include "cli/pattern.h"

namespace lumiset::cli {

namespace {

// Matches the set that starts at pattern[p] ('[') against c; sets end to past the ']'. A set
// that is never closed is no set: the '[' is then a character of its own.
bool MatchSet(std::string_view pattern, std::size_t& p, unsigned char c, bool& isSet) {
  std::size_t i = p + 1;
  const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  bool found = false;
  bool first = true;
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    unsigned char low = static_cast<unsigned char>(pattern[i]);
    if (low == '\\' && i + 1 < pattern.size()) low = static_cast<unsigned char>(pattern[++i]);
    unsigned char high = low;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      i += 2;
      high = static_cast<unsigned char>(pattern[i]);
      if (high == '\\' && i + 1 < pattern.size()) high = static_cast<unsigned char>(pattern[++i]);
    }
    if (low <= c && c <= high) found = true;
    ++i;
  }
  if (i >= pattern.size()) {
    isSet = false;
    return false;
  }
  isSet = true;
  p = i + 1;
  return found != negated;
}

}  // namespace

bool MatchesPattern(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  // Where the last '*' was, and the text position it has taken so far: on a mismatch the
  // star takes one character more (the usual linear backtracking, no recursion).
  std::size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        starP = ++p;
        starT = t;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++t;
        continue;
      }
      if (pc == '[') {
        std::size_t next = p;
        bool isSet = false;
        const bool in = MatchSet(pattern, next, static_cast<unsigned char>(text[t]), isSet);
        if (isSet) {
          if (in) {
            p = next;
            ++t;
            continue;
          }
        } else if (text[t] == '[') {
          ++p;
          ++t;
          continue;
        }
      } else {
        std::size_t q = p;
        if (pc == '\\' && q + 1 < pattern.size()) ++q;
        if (pattern[q] == text[t]) {
          p = q + 1;
          ++t;
          continue;
        }
      }
    }
    if (starP == std::string_view::npos) return false;
    p = starP;
    t = ++starT;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool IsPattern(std::string_view pattern) {
  return pattern.find_first_of("*?[\\") != std::string_view::npos;
}

}  // namespace lumiset::cli
