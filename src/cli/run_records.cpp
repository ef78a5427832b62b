/*
 * Renders the run-start and run-end records and lists the variables an --on-record command gets
 * for one update record. In the records, empty strings and unset optionals become JSON null, so a
 * reader can tell a missing value from a present one. The hook variables are instead set on every
 * record, with an absent value given as an empty string.
 */
#include "cli/run_records.h"

#include <cstdio>

#include "cli/device_run.h"
#include "cli/json_text.h"

namespace lumiset::cli {

namespace {

Json StringOrNull(const std::string& s) {
  return s.empty() ? Json(nullptr) : JsonString(s);
}

Json Names(const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const std::string& n : names) list.push_back(JsonString(n));
  return list;
}

std::string Hex8(std::uint32_t value) {
  char text[16];
  // Eight upper-case hex digits, zero-padded: 0x1A2B becomes "00001A2B".
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
  return text;
}

// What decides how the run goes, as given; options that only shape the output are left out.
Json Options(const FlashOptions& o) {
  Json j;
  j["target"] = TargetName(o.Target);
  j["strict_target"] = o.StrictTarget;
  j["dry_run"] = o.DryRun;
  j["all"] = o.All;
  j["watch"] = o.Watch;
  j["devices"] = Names(o.Devices);
  j["serials"] = Names(o.Serials);
  j["ports"] = Names(o.Ports);
  Json fixtures = Json::array();
  for (const Fixture& f : o.Fixtures) {
    Json one;
    one["port"] = JsonString(f.Port);
    one["serial"] = JsonString(f.Serial);
    fixtures.push_back(std::move(one));
  }
  j["fixtures"] = std::move(fixtures);
  j["keep_going"] = o.KeepGoing;
  j["retry"] = o.Retry;
  j["wait"] = o.WaitSeconds;
  j["answer_timeout"] = o.AnswerTimeoutSeconds ? Json(*o.AnswerTimeoutSeconds) : Json(nullptr);
  j["version_wait"] = o.VersionWaitSeconds;
  // Only the number of Simulate entries goes into the record, not the entries themselves.
  j["simulated"] = o.Simulate.size();
  j["trace"] = StringOrNull(o.Trace);
  j["log"] = StringOrNull(o.Log);
  j["on_record"] = StringOrNull(o.OnRecord);
  return j;
}

}  // namespace

std::string RunStartJson(const FlashOptions& o, const RunStart& start) {
  Json j;
  j["record_version"] = kRecordVersion;
  j["kind"] = "run-start";
  // The run-end record carries the same run_id, station and operator fields.
  j["run_id"] = start.RunId;
  j["station"] = JsonString(o.StationName);
  j["operator"] = StringOrNull(o.Operator);
  j["started"] = IsoUtc(start.StartedMs);
  j["image"] = StringOrNull(o.Image);
  // Each image figure is null when its optional is empty; the checksum is written as eight hex
  // digits.
  j["bytes"] = start.Bytes ? Json(*start.Bytes) : Json(nullptr);
  j["checksum"] = start.Checksum ? Json(Hex8(*start.Checksum)) : Json(nullptr);
  j["image_sha256"] = start.Sha256 ? Json(*start.Sha256) : Json(nullptr);
  j["options"] = Options(o);
  Json devices = Json::array();
  for (const DeviceInfo& d : start.Devices) {
    Json one;
    one["device"] = JsonString(d.Path);
    one["serial"] = StringOrNull(d.Serial);
    one["port"] = StringOrNull(d.Port);
    one["update"] = d.Position;
    devices.push_back(std::move(one));
  }
  j["devices"] = std::move(devices);
  j["tool"] = ToolName();
  j["tool_version"] = ToolVersion();
  return JsonLine(j);
}

std::string RunEndJson(const FlashOptions& o, const RunEnd& end) {
  Json j;
  j["record_version"] = kRecordVersion;
  j["kind"] = "run-end";
  j["run_id"] = end.RunId;
  j["station"] = JsonString(o.StationName);
  j["operator"] = StringOrNull(o.Operator);
  j["ended"] = IsoUtc(end.EndedMs);
  j["seconds"] = end.Seconds;
  j["exit_code"] = end.ExitCode;
  j["updates"] = end.Updates;
  Json results = Json::object();
  // A std::map yields its result names in sorted order, each becoming a key with its count.
  for (const auto& [name, count] : end.Results) results[name] = count;
  j["results"] = std::move(results);
  j["retried"] = end.Retried;
  j["hooks_run"] = end.HooksRun;
  j["hooks_failed"] = end.HooksFailed;
  return JsonLine(j);
}

std::vector<std::pair<std::string, std::string>> HookEnvironment(const Record& r) {
  // An absent text or number becomes an empty string instead of being left out, so the command
  // sees every LUMISET_ variable on each record.
  const auto text = [](const std::optional<std::string>& s) { return s.value_or(""); };
  const auto number = [](const auto& n) { return n ? std::to_string(*n) : std::string(); };
  // RunHookCommand adds these to the command's environment, replacing any inherited variable of
  // the same name.
  return {
      {"LUMISET_RESULT", ResultName(r.Outcome)},
      {"LUMISET_MESSAGE", r.Message},
      {"LUMISET_EXIT_CODE", std::to_string(ExitCodeOf(r))},
      {"LUMISET_DEVICE", text(r.Device)},
      {"LUMISET_SERIAL", text(r.Serial)},
      {"LUMISET_PORT", text(r.Port)},
      {"LUMISET_IMAGE", r.Image},
      {"LUMISET_IMAGE_SHA256", text(r.ImageSha256)},
      {"LUMISET_DEVICE_VERSION", text(r.DeviceVersion)},
      {"LUMISET_STATION", r.Station},
      {"LUMISET_OPERATOR", text(r.Operator)},
      {"LUMISET_RUN_ID", r.RunId},
      {"LUMISET_UPDATE", number(r.Update)},
      {"LUMISET_ATTEMPT", number(r.Attempt)},
  };
}

}  // namespace lumiset::cli
