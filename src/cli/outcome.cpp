/*
 * Builds and renders an update's record. Classify turns the box and text a run ended with into a
 * Result. ResultName and ExitCodeOf give that Result's name and code. ToJson writes every field as
 * one JSON line through json_text, and Printable, IsoUtc and NewRunId format names, times and run
 * ids.
 */
#include "cli/outcome.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <string_view>

#include "cli/json_text.h"
#include "update/texts.h"

#ifndef LUMISET_VERSION
#define LUMISET_VERSION "0"
#endif

namespace lumiset::cli {

namespace {

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The value's type is deduced at each call and must match format; anything past 63 characters
// would be cut.
void AppendNumber(std::string& out, const char* format, auto value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

void AppendJsonString(std::string& out, const std::string& s) {
  out += JsonLine(JsonString(s));
}

std::string Printable(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const std::size_t n = Utf8Length(name, i);
    // C1 controls (U+0080..U+009F) act on terminals as ESC sequences do.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0;
    // An invalid byte (n 0) is escaped on its own, and the scan goes on at the next byte.
    if (n == 0 || c < 0x20 || c == 0x7F || c1) {
      for (std::size_t k = 0; k < (c1 ? 2u : 1u); ++k) {
        AppendNumber(out, "\\x%02x",
                     static_cast<unsigned>(static_cast<unsigned char>(name[i + k])));
      }
      i += c1 ? 2 : 1;
      continue;
    }
#ifndef _WIN32
    // A backslash in a name is written doubled, so \xHH can only be an escape. Windows keeps
    // the path's own backslashes: its names hold no control characters to escape.
    if (c == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
#endif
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
  // Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10 and d 1, so m 1 and y 1970.
  // mp counts months from March, so January and February fall in the next year.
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
  // The first 19 characters run to whole seconds. Dropping '-' and ':' leaves 20261217T090512, and
  // "Z-" plus eight hex digits follow.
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
      if (text == text::OutOfStep) return Result::OutOfStep;
      // A device that was linked and went away is not the same as none found.
      if (text == text::DeviceLost) return Result::Lost;
      // "Device not found!!" and every other refusal of the link.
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
    case Result::OutOfStep: return "out-of-step";
    case Result::Refused: return "refused";
    case Result::NoDevice: return "no-device";
    case Result::Lost: return "lost";
    case Result::Interrupted: return "interrupted";
    case Result::DryRun: return "dry-run";
    case Result::IoError: return "io-error";
    case Result::Usage: return "usage";
    case Result::WrongDevice: return "wrong-device";
    case Result::AlreadyDone: return "already-done";
  }
  // Every enumerator returns above; this covers only a value outside them.
  return "error";
}

int ExitCodeOf(const Record& r) {
  switch (r.Outcome) {
    case Result::Done: return exit_code::Done;
    case Result::Error:
    case Result::OutOfStep: return exit_code::Error;
    case Result::BoardNotFound: return exit_code::BoardNotFound;
    case Result::TimeOut:
    case Result::NotResponding: return exit_code::TimeOut;
    case Result::Refused: return exit_code::Refused;
    case Result::NoDevice:
    case Result::Lost:
    case Result::WrongDevice: return exit_code::NoDevice;
    case Result::AlreadyDone: return exit_code::AlreadyDone;
    // A record interrupted by signal 2 exits with 130.
    case Result::Interrupted: return exit_code::InterruptBase + r.Signal;
    case Result::DryRun: return exit_code::Done;
    case Result::IoError: return exit_code::IoError;
    case Result::Usage: return exit_code::Usage;
  }
  return exit_code::Error;
}

void NoteOutputLost(Record& r, const std::string& what) {
  // Only a Done code is demoted, so DryRun, which also maps to 0, becomes IoError too. A failure
  // keeps its outcome.
  if (ExitCodeOf(r) == exit_code::Done) r.Outcome = Result::IoError;
  // Reasons pile up: "a" followed by "log" gives "a; log".
  r.Reason = r.Reason ? *r.Reason + "; " + what : what;
}

int WithOutputLost(int code) {
  return code == exit_code::Done ? exit_code::IoError : code;
}

std::string ToJson(const Record& r) {
  const auto text = [](const std::optional<std::string>& v) {
    return v ? JsonString(*v) : Json(nullptr);
  };
  const auto number = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  // %08X pads with zeros: checksum 0x1A2B prints as 00001A2B.
  char checksum[16] = "";
  if (r.Checksum)
    std::snprintf(checksum, sizeof checksum, "%08X", static_cast<unsigned>(*r.Checksum));
  // The order is the documented one; fields come only at the end.
  Json j;
  // Json is ordered_json, so keys come out in the order they are set here, not sorted.
  j["record_version"] = kRecordVersion;
  j["result"] = ResultName(r.Outcome);
  j["message"] = JsonString(r.Message);
  j["exit_code"] = ExitCodeOf(r);
  j["reason"] = text(r.Reason);
  j["device"] = text(r.Device);
  j["serial"] = text(r.Serial);
  j["port"] = text(r.Port);
  j["product"] = text(r.Product);
  j["variant"] = number(r.Variant);
  j["flow"] = r.Flow ? Json(std::string(1, *r.Flow)) : Json(nullptr);
  j["target"] = text(r.Target);
  // An empty path stands for no image, so the field is null, not "".
  j["image"] = r.Image.empty() ? Json(nullptr) : JsonString(r.Image);
  j["bytes"] = number(r.Bytes);
  j["checksum"] = r.Checksum ? Json(checksum) : Json(nullptr);
  j["started"] = r.StartedMs ? Json(IsoUtc(*r.StartedMs)) : Json(nullptr);
  j["ended"] = r.EndedMs ? Json(IsoUtc(*r.EndedMs)) : Json(nullptr);
  // JsonLine rewrites this number to three decimals because its key is "seconds".
  j["seconds"] = number(r.Seconds);
  j["tool"] = ToolName();
  j["tool_version"] = ToolVersion();
  j["run_id"] = JsonString(r.RunId);
  j["update"] = number(r.Update);
  j["trace"] = text(r.Trace);
  j["image_sha256"] = text(r.ImageSha256);
  j["device_version"] = text(r.DeviceVersion);
  j["station"] = JsonString(r.Station);
  j["operator"] = text(r.Operator);
  j["attempt"] = number(r.Attempt);
  j["warning"] = text(r.Warning);
  return JsonLine(j);
}

}  // namespace lumiset::cli
