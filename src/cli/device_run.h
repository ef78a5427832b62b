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
#include "cli/flash.h"
#include "cli/outcome.h"
#include "cli/progress.h"
#include "cli/trace.h"
#include "image/image_summary.h"

namespace lumiset::cli {

// What every run shares.
struct RunContext {
  const FlashOptions& Options;
  const FlashEnv& Env;
  Console& Screen;
  MainThreadQueue& Queue;
  bool Station = false;
  // A run's state changed (progress), and a run is about to print its verdict.
  std::function<void(bool verdict)> Changed;
};

// "CH1".."CH4" or "MCU" for a target item.
std::string TargetName(int item);

class DeviceRun final : public Dialogs {
 public:
  using Steady = std::chrono::steady_clock;

  // The trace, when one is asked for, is already open.
  DeviceRun(RunContext& context, std::unique_ptr<DeviceView> view, int position,
            std::unique_ptr<TraceWriter> trace);
  ~DeviceRun() override;

  const std::string& Path() const { return view_->Path(); }
  int Position() const { return position_; }

  // Chooses the image, connects, checks the target and presses Start (or, for a dry run,
  // says what Start would write).
  void Begin();
  bool Ended() const { return summary_.has_value(); }
  bool Started() const { return startedAt_.has_value() && !summary_; }
  // Ends a run that has not ended on its own.
  void Interrupt(int signal);
  // Closes the link and the trace; the form is gone afterwards.
  Summary Finish();

  void CheckTimers();
  std::int64_t MsUntilTimer();
  ProgressFigures Figures() const;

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
  // The program's own messages: errors always, notices and -v lines unless quiet.
  void Say(const std::string& text);
  void Notice(const std::string& text);
  void Verbose(int level, const std::string& text);
  void End(Result result, std::string message);
  void Connect();
  // False when the run ended before Start (refused target, dry run).
  bool CheckTarget();
  void StartUpdate();
  void OnChanged();
  void ShowMemo();
  void TakeImage();
  std::string WrittenTarget() const;

  RunContext& ctx_;
  std::unique_ptr<DeviceView> view_;
  const int position_;
  std::unique_ptr<TraceWriter> trace_;
  std::unique_ptr<TracingController> traced_;
  const std::string prefix_;
  CLocaleDateTimeFormat dateFormat_;
  std::unique_ptr<TMainForm> form_;

  std::optional<Summary> summary_;
  std::optional<Steady::time_point> startedAt_;
  std::optional<Steady::time_point> endedAt_;
  std::optional<char> flow_;
  std::optional<FlowChoice> choice_;
  std::optional<std::uint64_t> bytes_;
  std::optional<std::uint32_t> checksum_;
  bool linked_ = false;
  std::uint32_t channelsSeen_ = 0;
  std::string generalError_;
  std::size_t memoShown_ = 0;
};

}  // namespace lumiset::cli
