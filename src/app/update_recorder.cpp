/*
 * Records each update's ending as one JSON line and passes every dialog call on unchanged to the
 * wrapped dialogs. ShowMessage, ShowInformation and ShowError each call Ended first, which turns
 * the box kind and text into a result name through UpdateResultOf. Only when there is a result, a
 * watched form and a sink does Ended read the form's active device, variant, chosen file name and
 * loaded image to build the record. The constructor fixes one run id for the recorder's life, and
 * updates_ numbers the records written under it. ShowGeneralError and ChooseFile are passed on
 * without a record, and until Watch is called Ended writes nothing.
 */
#include "app/update_recorder.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <random>

#include "app/main_form.h"
#include "image/sha256.h"
#include "update/texts.h"

namespace lumiset {

namespace {

// rfind starting at position 0 can only match at index 0, so this is a prefix test that never
// scans the rest of the string.
bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Formats UTC milliseconds since 1970 as ISO 8601 with milliseconds: 1500 gives
// 1970-01-01T00:00:01.500Z. floor<days> keeps the day right for negative times too, and hh_mm_ss
// splits what is left of that day into hours, minutes, seconds and milliseconds.
std::string IsoUtc(std::int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds{ms}};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  // 32 bytes hold the 24-character result and its terminator for any four-digit year.
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return out;
}

// An empty device string becomes JSON null, so a record shows null rather than "" for a field the
// device did not report.
nlohmann::json TextOrNull(const std::string& s) {
  return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s);
}

}  // namespace

// An Information box counts as "done" only when its text starts with the done prefix. Every
// Message box is one of Start's refusals. An Error box is matched against the known texts, and any
// other error text gives no result, so no record is written for it.
std::optional<std::string> UpdateResultOf(EndingBox box, const std::string& text) {
  switch (box) {
    case EndingBox::Information:
      if (StartsWith(text, text::DonePrefix)) return "done";
      return std::nullopt;
    case EndingBox::Message:
      // The plain box carries Start's refusals only.
      return std::string(text == text::DeviceNotLinked ? "no-device" : "refused");
    case EndingBox::Error:
      if (StartsWith(text, text::ErrorPrefix)) return "error";
      if (text == text::BoardNotFound) return "board-not-found";
      if (text == text::TimeOut) return "timeout";
      if (text == text::DeviceNotResponding) return "not-responding";
      if (text == text::DeviceLost) return "no-device";
      return std::nullopt;  // a link that could not be made ends no update
  }
  // Reached only when box holds a value outside the three enumerators.
  return std::nullopt;
}

UpdateRecorder::UpdateRecorder(Dialogs& shown, std::function<void(const std::string&)> sink,
                               std::string station, std::function<std::int64_t()> nowMs)
    : shown_(shown),
      sink_(std::move(sink)),
      station_(std::move(station)),
      nowMs_(std::move(nowMs)) {
  // A window's session is its run: its start time and a random number, as lumiset-flash's.
  const std::time_t t = static_cast<std::time_t>(nowMs_() / 1000);
  // gmtime_s and gmtime_r both fill this caller-owned tm instead of a shared static buffer; the
  // two take their arguments in opposite order.
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  char stamp[32];
  // A UTC stamp with no separators, followed by '-' and eight hex digits from random_device, so
  // windows started in the same second still get different run ids.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  char random[16];
  std::snprintf(random, sizeof random, "%08x", static_cast<unsigned>(std::random_device{}()));
  runId_ = std::string(stamp) + "-" + random;
}

// The record comes before the box: a box stays open until the user closes it, and the record
// must not wait for that (nor be lost when the window is closed with the box open).
void UpdateRecorder::Ended(EndingBox box, const std::string& text) {
  const auto result = UpdateResultOf(box, text);
  // With no result the box ends no update. Without a watched form there is nothing to read, and
  // without a sink there is nowhere to send the record. In every case the caller still shows the
  // box.
  if (!result || !form_ || !sink_) return;
  nlohmann::json j;
  j["result"] = *result;
  j["message"] = text;
  const auto& device = form_->ActiveDevice;
  // With no active device all four device fields are null; with one, each field that is empty is
  // null.
  j["device"] = device ? TextOrNull(device->Path()) : nlohmann::json(nullptr);
  j["serial"] = device ? TextOrNull(device->SerialNumber()) : nlohmann::json(nullptr);
  j["port"] = device ? TextOrNull(device->PortPath()) : nlohmann::json(nullptr);
  j["product"] = device ? TextOrNull(device->ProductString()) : nlohmann::json(nullptr);
  j["variant"] = form_->IsLinked ? nlohmann::json(form_->DeviceVariant) : nlohmann::json(nullptr);
  j["image"] = TextOrNull(form_->OpenDialog1.FileName);
  const ImageStream& image = form_->Engine.Image;
  // Start's refusals come before the image is loaded: what it holds then is an earlier one.
  if (box != EndingBox::Message && image.Size() > 0) {
    // The size and SHA-256 cover the whole image buffer as Start loaded it.
    j["bytes"] = image.Size();
    j["image_sha256"] = Sha256Hex(image.Data(), static_cast<std::size_t>(image.Size()));
  } else {
    j["bytes"] = nullptr;
    j["image_sha256"] = nullptr;
  }
  j["ended"] = IsoUtc(nowMs_());
  j["tool"] = "lumiset-updater";
  j["run_id"] = runId_;
  // Post-increment, so the first record of a run carries update 0.
  j["update"] = updates_++;
  j["station"] = station_;
  // Compact output on one line; bytes that are not valid UTF-8 (for example in a device's strings)
  // are replaced instead of making dump throw, so the record is still written.
  sink_(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void UpdateRecorder::ShowMessage(const std::string& text) {
  Ended(EndingBox::Message, text);
  shown_.ShowMessage(text);
}

void UpdateRecorder::ShowInformation(const std::string& text) {
  Ended(EndingBox::Information, text);
  shown_.ShowInformation(text);
}

void UpdateRecorder::ShowError(const std::string& text) {
  Ended(EndingBox::Error, text);
  shown_.ShowError(text);
}

// A general error ends no update and UpdateResultOf has no box for it, so it is only shown.
void UpdateRecorder::ShowGeneralError(const std::string& caption, const std::string& text) {
  shown_.ShowGeneralError(caption, text);
}

std::optional<std::string> UpdateRecorder::ChooseFile(const std::string& filter,
                                                      const std::string& currentName) {
  return shown_.ChooseFile(filter, currentName);
}

}  // namespace lumiset
