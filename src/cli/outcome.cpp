#include "cli/outcome.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <string_view>

#include "update/texts.h"

#ifndef LUMISET_VERSION
#define LUMISET_VERSION "0"
#endif

namespace lumiset::cli {

namespace {

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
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
  if (i + n > s.size()) return 0;
  unsigned code = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(i + k) & 0x3F);
  }
  // No overlong forms, no surrogates, nothing past U+10FFFF.
  if (code < min || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return n;
}

void AppendNumber(std::string& out, const char* format, auto value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

void Key(std::string& out, const char* key) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void StringOrNull(std::string& out, const char* key, const std::optional<std::string>& value) {
  Key(out, key);
  if (value) {
    AppendJsonString(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace

void AppendJsonString(std::string& out, const std::string& s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendNumber(out, "\\u%04x", static_cast<unsigned>(c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string Printable(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const std::size_t n = Utf8Length(name, i);
    // C1 controls (U+0080..U+009F) act on terminals as ESC sequences do.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0;
    if (n == 0 || c < 0x20 || c == 0x7F || c1) {
      for (std::size_t k = 0; k < (c1 ? 2u : 1u); ++k) {
        AppendNumber(out, "\\x%02x",
                     static_cast<unsigned>(static_cast<unsigned char>(name[i + k])));
      }
      i += c1 ? 2 : 1;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    out.append(name, i, n);
    i += n;
  }
  return out;
}

std::string IsoUtc(std::int64_t ms) {
  // The civil date of a day count (days since 1970-01-01), without the C library's time zone
  // functions, which differ between systems.
  const std::int64_t day = (ms >= 0 ? ms : ms - 86399999) / 86400000;
  const std::int64_t inDay = ms - day * 86400000;
  const std::int64_t z = day + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(inDay / 3600000), static_cast<long long>(inDay / 60000 % 60),
                static_cast<long long>(inDay / 1000 % 60), static_cast<long long>(inDay % 1000));
  return text;
}

std::int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string NewRunId() {
  const std::string at = IsoUtc(WallClockMs());  // 2026-12-17T09:05:12.345Z
  std::string compact;
  for (const char c : at.substr(0, 19)) {
    if (c != '-' && c != ':') compact += c;
  }
  std::random_device random;
  char tail[16];
  std::snprintf(tail, sizeof tail, "%08x", static_cast<unsigned>(random()));
  return compact + "Z-" + tail;
}

const char* ToolName() {
  return "lumiset-flash";
}

const char* ToolVersion() {
  return LUMISET_VERSION;
}

std::optional<Result> Classify(Box box, const std::string& text) {
  switch (box) {
    case Box::Information:
      if (StartsWith(text, text::DonePrefix)) return Result::Done;
      return std::nullopt;
    case Box::Message:
      // The plain box only ever carries Start's refusals.
      return text == text::DeviceNotLinked ? Result::NoDevice : Result::Refused;
    case Box::Error:
      if (StartsWith(text, text::ErrorPrefix)) return Result::Error;
      if (text == text::BoardNotFound) return Result::BoardNotFound;
      if (text == text::TimeOut) return Result::TimeOut;
      if (text == text::DeviceNotResponding) return Result::NotResponding;
      // "Device lost!!", "Device not found!!" and every other refusal of the link.
      return Result::NoDevice;
  }
  return std::nullopt;
}

const char* ResultName(Result result) {
  switch (result) {
    case Result::Done: return "done";
    case Result::Error: return "error";
    case Result::BoardNotFound: return "board-not-found";
    case Result::TimeOut: return "timeout";
    case Result::NotResponding: return "not-responding";
    case Result::Refused: return "refused";
    case Result::NoDevice: return "no-device";
    case Result::Interrupted: return "interrupted";
    case Result::DryRun: return "dry-run";
    case Result::IoError: return "io-error";
    case Result::Usage: return "usage";
    case Result::WrongDevice: return "wrong-device";
    case Result::AlreadyDone: return "already-done";
  }
  return "error";
}

int ExitCodeOf(const Record& r) {
  // A run whose requested record is lost is no success, whatever the device said.
  if (r.TraceLost && r.Outcome != Result::Interrupted) return exit_code::IoError;
  switch (r.Outcome) {
    case Result::Done: return exit_code::Done;
    case Result::Error: return exit_code::Error;
    case Result::BoardNotFound: return exit_code::BoardNotFound;
    case Result::TimeOut:
    case Result::NotResponding: return exit_code::TimeOut;
    case Result::Refused: return exit_code::Refused;
    case Result::NoDevice:
    case Result::WrongDevice: return exit_code::NoDevice;
    case Result::AlreadyDone: return exit_code::AlreadyDone;
    case Result::Interrupted: return exit_code::InterruptBase + r.Signal;
    case Result::DryRun: return exit_code::Done;
    case Result::IoError: return exit_code::IoError;
    case Result::Usage: return exit_code::Usage;
  }
  return exit_code::Error;
}

int WithOutputLost(int code) {
  return code == exit_code::Done ? exit_code::IoError : code;
}

std::string ToJson(const Record& r) {
  std::string out = "{";
  Key(out, "record_version");
  out += std::to_string(kRecordVersion);
  Key(out, "result");
  AppendJsonString(out, ResultName(r.Outcome));
  Key(out, "message");
  AppendJsonString(out, r.Message);
  Key(out, "exit_code");
  out += std::to_string(ExitCodeOf(r));
  StringOrNull(out, "reason", r.Reason);
  StringOrNull(out, "device", r.Device);
  StringOrNull(out, "serial", r.Serial);
  StringOrNull(out, "port", r.Port);
  StringOrNull(out, "product", r.Product);
  Key(out, "variant");
  out += r.Variant ? std::to_string(*r.Variant) : "null";
  Key(out, "flow");
  out += r.Flow ? std::string{'"', *r.Flow, '"'} : "null";
  StringOrNull(out, "target", r.Target);
  StringOrNull(out, "image", r.Image.empty() ? std::nullopt : std::optional(r.Image));
  Key(out, "bytes");
  out += r.Bytes ? std::to_string(*r.Bytes) : "null";
  Key(out, "checksum");
  if (r.Checksum) {
    AppendNumber(out, "\"%08X\"", static_cast<unsigned>(*r.Checksum));
  } else {
    out += "null";
  }
  StringOrNull(out, "started", r.StartedMs ? std::optional(IsoUtc(*r.StartedMs)) : std::nullopt);
  StringOrNull(out, "ended", r.EndedMs ? std::optional(IsoUtc(*r.EndedMs)) : std::nullopt);
  Key(out, "seconds");
  if (r.Seconds) {
    AppendNumber(out, "%.3f", *r.Seconds);
  } else {
    out += "null";
  }
  Key(out, "tool");
  AppendJsonString(out, ToolName());
  Key(out, "tool_version");
  AppendJsonString(out, ToolVersion());
  Key(out, "run_id");
  AppendJsonString(out, r.RunId);
  Key(out, "update");
  out += r.Update ? std::to_string(*r.Update) : "null";
  StringOrNull(out, "trace", r.Trace);
  StringOrNull(out, "image_sha256", r.ImageSha256);
  StringOrNull(out, "device_version", r.DeviceVersion);
  StringOrNull(out, "station", r.Station);
  StringOrNull(out, "operator", r.Operator);
  Key(out, "attempt");
  out += r.Attempt ? std::to_string(*r.Attempt) : "null";
  StringOrNull(out, "warning", r.Warning);
  out += '}';
  return out;
}

}  // namespace lumiset::cli
