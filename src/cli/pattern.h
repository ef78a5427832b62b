// Shell-style patterns for serial numbers (--fixture PORT=A1*), the same on every system:
// `*` any run of characters, `?` one character, `[abc]` `[a-z]` `[!a-z]` one of a set (or
// none of it), a backslash takes the next character as it is. Characters are bytes; the match
// is case-sensitive, as serial numbers are.
#pragma once

#include <string_view>

namespace lumiset::cli {

bool MatchesPattern(std::string_view pattern, std::string_view text);
// Whether the pattern has any of the characters above (else it matches only itself).
bool IsPattern(std::string_view pattern);

}  // namespace lumiset::cli
