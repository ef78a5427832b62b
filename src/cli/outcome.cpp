#include "cli/outcome.h"

#include <cstdio>
#include <string_view>

#include "update/texts.h"

namespace lumiset::cli {

namespace {

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void AppendJsonString(std::string& out, const std::string& s) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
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

bool IsVerdict(Result result) {
  return result == Result::Done || result == Result::Error || result == Result::BoardNotFound ||
         result == Result::TimeOut;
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
  }
  return "error";
}

int ExitCodeOf(const Summary& summary) {
  // A run whose requested record is lost is no success, whatever the device said.
  if (summary.TraceLost && summary.Outcome != Result::Interrupted) return exit_code::IoError;
  switch (summary.Outcome) {
    case Result::Done: return exit_code::Done;
    case Result::Error: return exit_code::Error;
    case Result::BoardNotFound: return exit_code::BoardNotFound;
    case Result::TimeOut:
    case Result::NotResponding: return exit_code::TimeOut;
    case Result::Refused: return exit_code::Refused;
    case Result::NoDevice: return exit_code::NoDevice;
    case Result::Interrupted: return exit_code::InterruptBase + summary.Signal;
    case Result::DryRun: return exit_code::Done;
    case Result::IoError: return exit_code::IoError;
    case Result::Usage: return exit_code::Usage;
  }
  return exit_code::Error;
}

std::string ToJson(const Summary& s) {
  std::string out = "{";
  if (s.Device) {
    out += "\"device\":";
    AppendJsonString(out, *s.Device);
    out += ',';
  }
  out += "\"result\":";
  AppendJsonString(out, ResultName(s.Outcome));
  out += ",\"message\":";
  AppendJsonString(out, s.Message);
  char buf[64];
  out += ",\"seconds\":";
  if (s.Seconds) {
    std::snprintf(buf, sizeof buf, "%.3f", *s.Seconds);
    out += buf;
  } else {
    out += "null";
  }
  out += ",\"variant\":";
  out += s.Variant ? std::to_string(*s.Variant) : "null";
  out += ",\"flow\":";
  out += s.Flow ? std::string{'"', *s.Flow, '"'} : "null";
  out += ",\"bytes\":";
  out += s.Bytes ? std::to_string(*s.Bytes) : "null";
  out += ",\"checksum\":";
  if (s.Checksum) {
    std::snprintf(buf, sizeof buf, "\"%08X\"", static_cast<unsigned>(*s.Checksum));
    out += buf;
  } else {
    out += "null";
  }
  out += ",\"target\":";
  if (s.Target) {
    AppendJsonString(out, *s.Target);
  } else {
    out += "null";
  }
  if (s.Reason) {
    out += ",\"reason\":";
    AppendJsonString(out, *s.Reason);
  }
  out += '}';
  return out;
}

}  // namespace lumiset::cli
