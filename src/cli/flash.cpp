#include "cli/flash.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "app/main_form.h"
#include "cli/console.h"
#include "cli/one_device.h"
#include "cli/outcome.h"
#include "cli/trace.h"
#include "image/image_summary.h"
#include "sim/sim_device.h"
#include "update/texts.h"

namespace lumiset::cli {

namespace {

using Steady = std::chrono::steady_clock;

// The longest the main loop sleeps without looking at the interrupt flag.
constexpr std::chrono::milliseconds kSlice{100};
// A backend raises its first device change soon after Start; this long at most.
constexpr std::chrono::seconds kFirstChangeWait{3};
// The progress line's bytes and rate are redrawn at most this often.
constexpr std::chrono::milliseconds kRedraw{100};

bool IsSupported(const HidAttributes& a) {
  return a.VendorID == kVendorId && VariantOfProductId(a.ProductID) >= 0;
}

std::string IdsText(const HidAttributes& a) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04X:%04X", static_cast<unsigned>(a.VendorID),
                static_cast<unsigned>(a.ProductID));
  return ids;
}

std::optional<char> FlowOfStep(std::int32_t step) {
  if (step >= 1 && step <= 5) return 'A';
  if (step >= 100 && step <= 107) return 'B';
  if (step >= 201 && step <= 205) return 'C';
  if (step >= 300 && step <= 304) return 'D';
  return std::nullopt;
}

// The controllers of one run, outermost first: trace, one device, then the simulated or
// system devices.
struct Controllers {
  std::unique_ptr<SimController> Sim;
  std::unique_ptr<HidController> System;
  std::unique_ptr<OneDeviceController> One;
  std::unique_ptr<TracingController> Traced;
  HidController* Top = nullptr;

  Controllers(const FlashOptions& o, const FlashEnv& env, MainThreadQueue& queue,
              TraceWriter* trace) {
    if (o.Simulate) {
      Sim = std::make_unique<SimController>(queue);
      Sim->Attach(*o.Simulate);
      Top = Sim.get();
    } else {
      System = env.SystemController(queue);
      Top = System.get();
    }
    if (!o.Device.empty()) {
      One = std::make_unique<OneDeviceController>(*Top, o.Device);
      Top = One.get();
    }
    if (trace != nullptr) {
      Traced = std::make_unique<TracingController>(*Top, *trace);
      Top = Traced.get();
    }
  }
};

class FlashRun final : public Dialogs {
 public:
  FlashRun(const FlashOptions& options, const FlashEnv& env, MainThreadQueue& queue,
           HidController& hid, TraceWriter* trace)
      : o_(options),
        env_(env),
        console_(env.Out, env.Err, env.Progress),
        queue_(queue),
        hid_(hid),
        trace_(trace),
        form_(hid, queue, env.Time, *this, dateFormat_, AppTitleFromProgramPath(env.ProgramName)) {
    memoShown_ = form_.Controls.TntMemo1.Total();
  }

  int Run();

  // ---- Dialogs: printed instead of shown
  void ShowMessage(const std::string& text) override { Shown(Box::Message, text); }
  void ShowInformation(const std::string& text) override { Shown(Box::Information, text); }
  void ShowError(const std::string& text) override { Shown(Box::Error, text); }
  void ShowGeneralError(const std::string& caption, const std::string& text) override {
    ShowMemo();
    console_.Err(caption + ": " + text);
    generalError_ = text;
  }
  std::optional<std::string> ChooseFile(const std::string&, const std::string&) override {
    return o_.Image;
  }

 private:
  void Shown(Box box, const std::string& text);
  void Say(const std::string& text) { console_.Err(env_.ProgramName + ": " + text); }
  void End(Result result, std::string message);
  bool Interrupted();
  bool WaitForDevice();
  void Connect();
  void StartUpdate();
  void RunUntilVerdict();
  int Finish();
  void OnChanged();
  void ShowMemo();
  void ShowProgress(bool always);
  void TakeImage();

  const FlashOptions& o_;
  const FlashEnv& env_;
  Console console_;
  MainThreadQueue& queue_;
  HidController& hid_;
  TraceWriter* trace_;
  CLocaleDateTimeFormat dateFormat_;
  TMainForm form_;

  std::optional<Summary> summary_;
  std::optional<Steady::time_point> startedAt_;
  std::optional<Steady::time_point> endedAt_;
  std::optional<char> flow_;
  std::optional<std::uint64_t> bytes_;
  std::optional<std::uint32_t> checksum_;
  bool deviceSeen_ = false;
  int deviceChanges_ = 0;
  std::string generalError_;
  std::size_t memoShown_ = 0;
  std::string shownLabel_;
  Steady::time_point shownAt_{};
};

void FlashRun::Shown(Box box, const std::string& text) {
  ShowMemo();
  const std::optional<Result> result = Classify(box, text);
  if (result && IsVerdict(*result)) {
    // The bar as the verdict finds it stays on screen above it.
    if (startedAt_ && console_.ShowsProgress() && !summary_) ShowProgress(true);
    console_.EndProgress();
    console_.Out(text);
  } else {
    console_.Err(text);
  }
  // The first ending decides; a box shown while the link closes only adds its line.
  if (result && !summary_) End(*result, text);
}

void FlashRun::End(Result result, std::string message) {
  Summary s;
  s.Outcome = result;
  s.Message = std::move(message);
  summary_ = std::move(s);
  endedAt_ = Steady::now();
}

bool FlashRun::Interrupted() {
  if (env_.Interrupt == nullptr || *env_.Interrupt == 0) return false;
  if (!summary_) {
    End(Result::Interrupted, startedAt_ ? "interrupted: the update did not finish"
                                        : "interrupted before the update started");
    summary_->Signal = *env_.Interrupt;
  }
  return true;
}

int FlashRun::Run() {
  form_.OnChanged = [this] { OnChanged(); };
  // The same handler the window has, counting the changes so the wait knows when the
  // controller has had its say.
  hid_.SetDeviceChangeHandler([this] {
    ++deviceChanges_;
    form_.HidCtlDeviceChange();
  });
  form_.FormCreate();
  // A click on the target group: it can be made before the link, which disables the group
  // on variants 1 and 2.
  form_.Controls.TargetSel.ItemIndex = o_.Target;
  form_.Button2Click();
  TakeImage();
  hid_.Start();
  if (WaitForDevice()) Connect();
  if (!summary_ && form_.ActiveDevice) StartUpdate();
  if (!summary_) RunUntilVerdict();
  return Finish();
}

bool FlashRun::WaitForDevice() {
  const auto now = Steady::now();
  const auto deadline = now + std::chrono::duration_cast<Steady::duration>(
                                  std::chrono::duration<double>(o_.WaitSeconds));
  const auto firstChangeBy = std::max(deadline, now + kFirstChangeWait);
  for (;;) {
    if (Interrupted()) return false;
    if (deviceChanges_ > 0 && form_.Controls.LinkBtn.Enabled) {
      deviceSeen_ = true;
      return true;
    }
    const auto t = Steady::now();
    if (t >= (deviceChanges_ > 0 ? deadline : firstChangeBy)) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        (deviceChanges_ > 0 ? deadline : firstChangeBy) - t);
    queue_.WaitAndDrain(std::min(left, kSlice));
  }
  std::string why = "no supported device";
  if (!o_.Device.empty()) why += " at " + o_.Device;
  if (o_.WaitSeconds > 0)
    why += " appeared within the wait";
  else
    why += " is attached";
  why += " (USB vendor 0416, product 0277, FE02 or FE01)";
  Say(why);
  End(Result::NoDevice, why);
  return false;
}

void FlashRun::Connect() {
  // The device the window's Connect will take: named if it cannot be opened.
  std::string name;
  hid_.Enumerate([&](HidDevice& device, int) {
    const HidAttributes a = device.Attributes();
    if (!IsSupported(a)) return true;
    name = device.Path() + " (" + IdsText(a) + ")";
    return false;
  });
  form_.LinkBtnClick();
  if (form_.ActiveDevice) return;
  Say("could not open the device " + name);
  if (!summary_) End(Result::NoDevice, "could not open the device " + name);
}

void FlashRun::StartUpdate() {
  startedAt_ = Steady::now();
  if (trace_ != nullptr) trace_->SetOrigin(*startedAt_);
  form_.ProgBtnClick();
  flow_ = FlowOfStep(form_.Engine.UpdateStep);
  if (summary_ && summary_->Message == text::FailedToLoad) {
    bytes_.reset();
    checksum_.reset();
  } else {
    TakeImage();
  }
  if (!summary_ && !form_.Engine.UpdateRunning()) {
    // Start ended without a flow and without a box of its own: an error escaped it.
    End(Result::Refused, generalError_.empty() ? "Start did not begin an update" : generalError_);
  }
}

void FlashRun::RunUntilVerdict() {
  while (!summary_ && !Interrupted()) {
    std::chrono::milliseconds wait = kSlice;
    const std::int64_t timer = form_.MsUntilTimer();
    if (timer >= 0) wait = std::min(wait, std::chrono::milliseconds(timer));
    queue_.WaitAndDrain(wait);
    form_.CheckTimers();
  }
}

int FlashRun::Finish() {
  // Disconnect, as the window's user would; Close also ends a link a device change left.
  if (form_.IsLinked) form_.LinkBtnClick();
  form_.Close();
  ShowMemo();
  console_.EndProgress();
  Summary& s = *summary_;
  if (s.Outcome == Result::Interrupted) {
    Say(s.Message + " (signal " + std::to_string(s.Signal) + "); the link to the device is closed");
  }
  if (trace_ != nullptr && !trace_->Finish()) Say(trace_->Error());
  if (startedAt_) {
    s.Seconds =
        std::chrono::duration<double>(endedAt_.value_or(Steady::now()) - *startedAt_).count();
  }
  if (deviceSeen_) s.Variant = form_.DeviceVariant;
  s.Flow = flow_;
  s.Bytes = bytes_;
  s.Checksum = checksum_;
  if (o_.Json) console_.Out(ToJson(s));
  return ExitCodeOf(s);
}

void FlashRun::TakeImage() {
  if (form_.Controls.FileLabel.Caption.empty()) return;
  bytes_ = form_.Engine.Image.Size();
  checksum_ = form_.Engine.ImageChecksum;
}

void FlashRun::OnChanged() {
  ShowMemo();
  if (startedAt_ && !summary_ && console_.ShowsProgress()) ShowProgress(false);
}

void FlashRun::ShowMemo() {
  const MemoState& memo = form_.Controls.TntMemo1;
  if (!o_.Verbose) {
    memoShown_ = memo.Total();
    return;
  }
  memo.ForEachSince(memoShown_, [&](const std::string& line) { console_.Err(line); });
}

void FlashRun::ShowProgress(bool always) {
  const std::string& label = form_.Controls.PLabel.Caption;
  const auto now = Steady::now();
  if (!always && label == shownLabel_ && now - shownAt_ < kRedraw) return;
  shownLabel_ = label;
  shownAt_ = now;
  const std::uint64_t sent = form_.Engine.Image.Position();
  const std::uint64_t total = form_.Engine.Image.Size();
  const double seconds = std::chrono::duration<double>(now - *startedAt_).count();
  char line[160];
  std::snprintf(line, sizeof line, "%-7s %llu / %llu bytes  %.1f KiB/s", label.c_str(),
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(total),
                seconds > 0 ? static_cast<double>(sent) / 1024.0 / seconds : 0.0);
  console_.Progress(line);
}

// Waits for the controller's first device change (and up to --wait for a supported device),
// so a listing sees what is attached.
void AwaitDevices(HidController& hid, MainThreadQueue& queue, const FlashOptions& o,
                  const FlashEnv& env, const std::function<bool()>& found) {
  int changes = 0;
  hid.SetDeviceChangeHandler([&] { ++changes; });
  hid.Start();
  const auto now = Steady::now();
  const auto deadline = now + std::chrono::duration_cast<Steady::duration>(
                                  std::chrono::duration<double>(o.WaitSeconds));
  const auto firstChangeBy = std::max(deadline, now + kFirstChangeWait);
  for (;;) {
    if (env.Interrupt != nullptr && *env.Interrupt != 0) break;
    if (changes > 0 && found()) break;
    const auto until = changes > 0 ? deadline : firstChangeBy;
    const auto t = Steady::now();
    if (t >= until) break;
    queue.WaitAndDrain(std::min(std::chrono::ceil<std::chrono::milliseconds>(until - t), kSlice));
  }
  hid.SetDeviceChangeHandler(nullptr);
}

}  // namespace

int RunFlash(const FlashOptions& options, const FlashEnv& env) {
  std::unique_ptr<TraceWriter> trace;
  if (!options.Trace.empty()) {
    try {
      trace = std::make_unique<TraceWriter>(options.Trace);
    } catch (const std::exception& e) {
      env.Err << env.ProgramName << ": " << e.what() << '\n';
      return exit_code::Usage;
    }
  }
  MainThreadQueue queue;
  Controllers hid(options, env, queue, trace.get());
  FlashRun run(options, env, queue, *hid.Top, trace.get());
  return run.Run();
}

int ListDevices(const FlashOptions& options, const FlashEnv& env) {
  MainThreadQueue queue;
  Controllers hid(options, env, queue, nullptr);
  auto supported = [&] {
    std::vector<std::string> lines;
    hid.Top->Enumerate([&](HidDevice& device, int) {
      const HidAttributes a = device.Attributes();
      if (IsSupported(a)) {
        lines.push_back(device.Path() + "  " + IdsText(a) + "  variant " +
                        std::to_string(VariantOfProductId(a.ProductID)));
      }
      return true;
    });
    return lines;
  };
  AwaitDevices(*hid.Top, queue, options, env, [&] { return !supported().empty(); });
  const auto lines = supported();
  for (const auto& line : lines) env.Out << line << '\n';
  env.Out.flush();
  if (lines.empty()) {
    env.Err << env.ProgramName << ": no supported device is attached\n";
    return exit_code::NoDevice;
  }
  return exit_code::Done;
}

}  // namespace lumiset::cli
