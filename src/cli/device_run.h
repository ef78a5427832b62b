// One device's update: its own form (link, reader, dialogs, trace) on the shared main thread.
// Begin() goes from choosing the image to pressing Start; the flow then runs on hand-overs in
// the shared main loop, and the dialogs it shows end the run; Finish() closes the link and
// gives the summary. A run never touches another's form or device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/main_form.h"
#include "cli/console.h"
#include "cli/device_hub.h"
#include "cli/device_list.h"
#include "cli/options.h"
#include "cli/outcome.h"
#include "cli/progress.h"
#include "cli/trace.h"
#include "image/image_stream.h"
#include "image/image_summary.h"

namespace lumiset::cli {

// What every run shares.
struct RunContext {
  const FlashOptions& Options;
  const FlashEnv& Env;
  Console& Screen;
  MainThreadQueue& Queue;
  bool Station = false;
  // A run's state changed (progress), and a run is about to print its ending.
  std::function<void(bool ending)> Changed;
  std::string RunId;
  // The image's bytes, held once for every device whose Start finds the file unchanged.
  std::shared_ptr<ImageShare> Image = std::make_shared<ImageShare>();
  // Notices that hold for every device are said once per run.
  bool FlowDNoticeSaid = false;
  // The SHA-256 of the bytes last hashed, kept with them: devices that share the image's
  // copy share its digest, so it is worked out once per run.
  ImageShare::Bytes HashedBytes = nullptr;
  std::string HashedSha256 = {};
  std::string Sha256Of(const ImageStream& image);
};

// "CH1".."CH4" or "MCU" for a target item.
std::string TargetName(int item);

class DeviceRun final : public Dialogs {
 public:
  using Steady = std::chrono::steady_clock;

  // The trace, when one is asked for, is already open; traceName is its file.
  DeviceRun(RunContext& context, std::unique_ptr<DeviceView> view, const DeviceInfo& device,
            int number, std::unique_ptr<TraceWriter> trace, std::string traceName, int attempt = 1);
  ~DeviceRun() override;

  const std::string& Path() const { return view_->Path(); }
  int Number() const { return number_; }
  int Attempt() const { return attempt_; }
  const std::string& TraceName() const { return traceName_; }
  const DeviceInfo& Device() const { return device_; }

  // Chooses the image, connects, checks the target and presses Start (or, for a dry run,
  // says what Start would write).
  void Begin();
  bool Ended() const { return summary_.has_value(); }
  bool Started() const { return startedAt_.has_value() && !summary_; }
  // Ends a run that has not ended on its own.
  void Interrupt(int signal);
  // A replayed device was sent something else than its recording: the record says where.
  void ReplayDiffered(const std::string& detail) { mismatch_ = detail; }
  // Closes the link and the trace; the form is gone afterwards.
  Record Finish();

  void CheckTimers();
  std::int64_t MsUntilTimer();
  ProgressFigures Figures();

  // ---- Dialogs: printed instead of shown
  void ShowMessage(const std::string& text) override { Shown(Box::Message, text); }
  void ShowInformation(const std::string& text) override { Shown(Box::Information, text); }
  void ShowError(const std::string& text) override { Shown(Box::Error, text); }
  void ShowGeneralError(const std::string& caption, const std::string& text) override;
  std::optional<std::string> ChooseFile(const std::string&, const std::string&) override {
    return ctx_.Options.Image;
  }

 private:
  void Shown(Box box, const std::string& text);
  // Why Start or the link ended the run the way it did, for the record.
  std::optional<std::string> ReasonFor(Result result, const std::string& text) const;
  // The program's own messages: errors always, notices and -v lines unless quiet.
  void Say(const std::string& text);
  void Notice(const std::string& text);
  void Verbose(int level, const std::string& text);
  void End(Result result, std::string message);
  void Connect();
  // False when the run ended before Start (refused target, dry run).
  bool CheckTarget();
  void StartUpdate();
  // Start waits for the device's version report (--version-wait): when it is due at the latest.
  bool AwaitVersion();
  void OnChanged();
  void ShowMemo();
  void NoteVersion(const std::string& memoLine);
  void TakeImage();
  std::string WrittenTarget() const;

  RunContext& ctx_;
  std::unique_ptr<DeviceView> view_;
  const DeviceInfo device_;
  const int number_;
  std::unique_ptr<TraceWriter> trace_;
  const std::string traceName_;
  const int attempt_;
  std::unique_ptr<TracingController> traced_;
  const std::string prefix_;
  CLocaleDateTimeFormat dateFormat_;
  std::unique_ptr<TMainForm> form_;

  std::optional<Record> summary_;
  std::optional<Steady::time_point> startedAt_;
  std::optional<Steady::time_point> endedAt_;
  std::optional<std::int64_t> startedWallMs_, endedWallMs_;
  std::optional<std::string> mismatch_;
  std::optional<char> flow_;
  std::optional<FlowChoice> choice_;
  std::optional<std::uint64_t> bytes_;
  std::optional<std::uint32_t> checksum_;
  std::optional<std::string> sha256_;
  // The version the device reported before the update; settled by the first report after
  // Start, the one Start waits for.
  std::optional<std::string> version_;
  bool versionSettled_ = false;
  std::optional<Steady::time_point> startDue_;
  bool leftWhileWaiting_ = false;
  bool linked_ = false;
  std::uint32_t channelsSeen_ = 0;
  std::string generalError_;
  std::size_t memoShown_ = 0;
  // The rate counts from the first image bytes seen going out, not from Start: the polls and
  // fixed waits before them would make the first estimates of the time left far too long.
  std::optional<std::pair<Steady::time_point, std::uint64_t>> rateOrigin_;
};

}  // namespace lumiset::cli
