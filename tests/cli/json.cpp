/*
 * Parses a strict subset of JSON: one object, or an array of objects, whose values are only
 * strings, numbers, null and booleans. A Reader moves a cursor over the caller's text. Each token
 * method first skips whitespace, then either consumes its token or returns nothing, and the
 * callers pass that up as a failed parse. ParseJsonObject and ParseJsonArray build on Object, then
 * require that only whitespace remains.
 */
#include "json.h"

#include <cctype>
#include <regex>

namespace lumiset::testing {

namespace {

class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s) {}

  bool End() {
    Space();
    return i_ == s_.size();
  }
  bool Eat(char c) {
    Space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Peek(char c) {
    Space();
    return i_ < s_.size() && s_[i_] == c;
  }
  std::optional<std::string> String() {
    if (!Eat('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return out;
      // Raw control characters inside a string are rejected; they must be escaped.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          if (i_ + 4 > s_.size()) return std::nullopt;
          out += static_cast<char>(std::stoi(s_.substr(i_, 4), nullptr, 16));
          i_ += 4;
          break;
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }
  std::optional<JsonValue> Value() {
    Space();
    if (Peek('"')) {
      auto s = String();
      if (!s) return std::nullopt;
      return JsonValue{JsonValue::String, *s};
    }
    // Literals match by prefix, so whatever follows them is checked by the caller's next Eat.
    for (const char* literal : {"null", "true", "false"}) {
      const std::string l = literal;
      if (s_.compare(i_, l.size(), l) == 0) {
        i_ += l.size();
        return JsonValue{l == "null" ? JsonValue::Null : JsonValue::Bool, l};
      }
    }
    // Anchored at the cursor: in "-12.5e3}" it consumes seven characters and keeps them as
    // written.
    static const std::regex number(R"(^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
    std::smatch m;
    const std::string rest = s_.substr(i_);
    if (!std::regex_search(rest, m, number)) return std::nullopt;
    i_ += m.length(0);
    return JsonValue{JsonValue::Number, m.str(0)};
  }
  std::optional<JsonObject> Object() {
    if (!Eat('{')) return std::nullopt;
    JsonObject o;
    if (Eat('}')) return o;
    do {
      auto key = String();
      if (!key || !Eat(':')) return std::nullopt;
      auto value = Value();
      // A repeated key fails the whole object rather than overwriting the first value.
      if (!value || o.count(*key) != 0) return std::nullopt;
      o[*key] = *value;
    } while (Eat(','));
    if (!Eat('}')) return std::nullopt;
    return o;
  }

 private:
  void Space() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // A reference: the text must outlive the Reader.
  const std::string& s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<JsonObject> ParseJsonObject(const std::string& text) {
  Reader r(text);
  auto o = r.Object();
  if (!o || !r.End()) return std::nullopt;
  return o;
}

std::optional<std::vector<JsonObject>> ParseJsonArray(const std::string& text) {
  Reader r(text);
  if (!r.Eat('[')) return std::nullopt;
  std::vector<JsonObject> items;
  // An empty array yields an empty vector.
  if (!r.Eat(']')) {
    do {
      auto o = r.Object();
      if (!o) return std::nullopt;
      items.push_back(std::move(*o));
    } while (r.Eat(','));
    if (!r.Eat(']')) return std::nullopt;
  }
  if (!r.End()) return std::nullopt;
  return items;
}

}  // namespace lumiset::testing
