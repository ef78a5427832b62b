// A device's run from the image to Start and back: the form is made, the image chosen, the
// device connected and its target checked, Start pressed; Finish closes the link and fills in
// the record. How the run ends is in device_run_endings.cpp, what it shows meanwhile in
// device_run_output.cpp.
#include "cli/device_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

#include "image/sha256.h"
#include "update/texts.h"

namespace lumiset::cli {

namespace {

std::optional<char> FlowOfStep(std::int32_t step) {
  if (step >= 1 && step <= 5) return 'A';
  if (step >= 100 && step <= 107) return 'B';
  if (step >= 201 && step <= 205) return 'C';
  if (step >= 300 && step <= 304) return 'D';
  return std::nullopt;
}

char FlowLetter(FlowKind flow) {
  switch (flow) {
    case FlowKind::A: return 'A';
    case FlowKind::B: return 'B';
    case FlowKind::C: return 'C';
    case FlowKind::D: return 'D';
  }
  return '?';
}

std::string ChannelsText(std::uint32_t mask) {
  std::string text;
  for (int channel = 0; channel < 4; ++channel) {
    if ((mask & (1u << channel)) == 0) continue;
    if (!text.empty()) text += '+';
    text += "CH" + std::to_string(channel + 1);
  }
  return text;
}

std::optional<std::string> NonEmpty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string RunContext::Sha256Of(const ImageStream& image) {
  if (image.Held() != HashedBytes) {
    HashedBytes = image.Held();
    HashedSha256 = Sha256Hex(image.Data(), static_cast<std::size_t>(image.Size()));
  }
  return HashedSha256;
}

std::string TargetName(int item) {
  return item >= 0 && item < 4 ? "CH" + std::to_string(item + 1) : "MCU";
}

DeviceRun::DeviceRun(RunContext& context, std::unique_ptr<DeviceView> view,
                     const DeviceInfo& device, int number, std::unique_ptr<TraceWriter> trace,
                     std::string traceName, int attempt)
    : ctx_(context),
      view_(std::move(view)),
      device_(device),
      number_(number),
      trace_(std::move(trace)),
      traceName_(std::move(traceName)),
      attempt_(attempt),
      prefix_(context.Station ? Printable(view_->Path()) + ": " : "") {
  HidController* hid = view_.get();
  if (trace_) {
    traced_ = std::make_unique<TracingController>(*view_, *trace_);
    hid = traced_.get();
  }
  form_ = std::make_unique<TMainForm>(*hid, ctx_.Queue, ctx_.Env.Time, *this, dateFormat_,
                                      AppTitleFromProgramPath(ctx_.Env.ProgramName));
  memoShown_ = form_->Controls.TntMemo1.Total();
}

DeviceRun::~DeviceRun() = default;

void DeviceRun::Begin() {
  TMainForm& form = *form_;
  form.OnChanged = [this] { OnChanged(); };
  form.Engine.Image.ShareWith(ctx_.Image);
  if (ctx_.Options.AnswerTimeoutSeconds) {
    form.AnswerTimeoutMs =
        static_cast<std::uint32_t>(std::ceil(*ctx_.Options.AnswerTimeoutSeconds * 1000.0));
  }
  form.FormCreate();
  // A click on the target group: it can be made before the link, which disables the group
  // on variants 1 and 2.
  form.Controls.TargetSel.ItemIndex = ctx_.Options.Target;
  form.Button2Click();
  TakeImage();
  // The form looks for its device as it would on a device change.
  form.HidCtlDeviceChange();
  Connect();
  if (summary_ || !form.ActiveDevice) return;
  if (!CheckTarget()) return;
  if (AwaitVersion()) return;
  StartUpdate();
}

bool DeviceRun::AwaitVersion() {
  const double wait = ctx_.Options.VersionWaitSeconds;
  const int variant = form_->DeviceVariant;
  // Not for a Start that refuses the image anyway.
  if (wait <= 0 || version_ || !choice_ || (variant != 1 && variant != 2)) return false;
  startDue_ = Steady::now() + std::chrono::microseconds(static_cast<std::int64_t>(wait * 1e6));
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", wait);
  Verbose(1, std::string("waiting up to ") + seconds + " s for the device's version report");
  return true;
}

void DeviceRun::Connect() {
  TMainForm& form = *form_;
  std::string name = Path();
  HidCaps caps;
  view_->Enumerate([&](HidDevice& device, int) {
    const HidAttributes a = device.Attributes();
    name = Printable(device.Path()) + " (" + Hex4(a.VendorID) + ":" + Hex4(a.ProductID) + ")";
    caps = device.Caps();
    return false;
  });
  if (!form.Controls.LinkBtn.Enabled) {
    // Gone between the listing and now.
    const std::string why = "the device " + Printable(Path()) + " is no longer attached";
    Say(why);
    End(Result::NoDevice, why);
    return;
  }
  linked_ = true;
  form.LinkBtnClick();
  if (form.ActiveDevice) {
    Verbose(1, "connected " + name + ", variant " + std::to_string(form.DeviceVariant) +
                   ", reports " + std::to_string(caps.InputReportByteLength) + " bytes in and " +
                   std::to_string(caps.OutputReportByteLength) + " out");
    return;
  }
  Say("could not open the device " + name);
  if (!summary_) End(Result::NoDevice, "could not open the device " + name);
}

std::string DeviceRun::WrittenTarget() const {
  if (!choice_) return TargetName(ctx_.Options.Target);
  switch (choice_->Flow) {
    case FlowKind::A:
    case FlowKind::C: return "MCU";
    case FlowKind::B: return TargetName(ctx_.Options.Target == 4 ? 0 : ctx_.Options.Target);
    case FlowKind::D: return channelsSeen_ != 0 ? ChannelsText(channelsSeen_) : "channels";
  }
  return "MCU";
}

bool DeviceRun::CheckTarget() {
  const FlashOptions& o = ctx_.Options;
  const FlowChoice choice = ChooseFlow(bytes_.value_or(0), form_->DeviceVariant);
  if (choice.Refusal != FlowRefusal::None) {
    // Start refuses it; a dry run says so in the same words.
    if (!o.DryRun) return true;
    ShowMessage(choice.Refusal == FlowRefusal::FileNotCorrect ? text::FileNotCorrect
                                                              : text::FileTooLarge);
    return false;
  }
  choice_ = choice;
  const std::string asked = TargetName(o.Target);
  const std::string written = WrittenTarget();
  if (o.TargetGiven && written != asked) {
    std::string why;
    if (choice.Flow == FlowKind::D) {
      why = "flow D writes every channel the device reports, not only " + asked;
    } else if (choice.Flow == FlowKind::B) {
      why = "a large image on a variant 0 device goes to a channel: the update writes " + written +
            ", not " + asked;
    } else {
      why = "an image below 393216 bytes goes to the MCU: the update writes MCU, not " + asked;
    }
    if (o.StrictTarget) {
      Say(why + "; --strict-target refuses it, nothing was sent");
      End(Result::Refused, why);
      summary_->Reason = "--strict-target";
      return false;
    }
    // Flow D's rule holds for every device of a run alike: said once.
    if (choice.Flow != FlowKind::D) {
      Notice(why);
    } else if (!ctx_.FlowDNoticeSaid) {
      ctx_.FlowDNoticeSaid = true;
      if (!ctx_.Options.Quiet) ctx_.Screen.Err(ctx_.Env.ProgramName + ": " + why);
    }
  }
  if (o.DryRun) {
    char sum[16];
    std::snprintf(sum, sizeof sum, "%08X", static_cast<unsigned>(checksum_.value_or(0)));
    const std::string what = "dry run: would write " + std::to_string(bytes_.value_or(0)) +
                             " bytes (checksum " + sum + ") to " + Printable(Path()) +
                             ", variant " + std::to_string(form_->DeviceVariant) + ", flow " +
                             FlowLetter(choice.Flow) + ", target " + written + "; nothing was sent";
    if (!(o.Quiet && o.Json)) ctx_.Screen.Human(prefix_ + what);
    flow_ = FlowLetter(choice.Flow);
    End(Result::DryRun, what);
    return false;
  }
  return true;
}

void DeviceRun::StartUpdate() {
  TMainForm& form = *form_;
  startedAt_ = Steady::now();
  startedWallMs_ = WallClockMs();
  if (trace_) trace_->SetOrigin(*startedAt_);
  form.ProgBtnClick();
  flow_ = FlowOfStep(form.Engine.UpdateStep);
  if (summary_ && summary_->Message == text::FailedToLoad) {
    bytes_.reset();
    checksum_.reset();
    sha256_.reset();
  } else {
    TakeImage();
  }
  if (!summary_ && !form.Engine.UpdateRunning()) {
    // Start ended without a flow and without a box of its own: an error escaped it.
    End(Result::Refused, generalError_.empty() ? "Start did not begin an update" : generalError_);
    return;
  }
  if (flow_) {
    char sum[16];
    std::snprintf(sum, sizeof sum, "%08X", static_cast<unsigned>(checksum_.value_or(0)));
    Verbose(1, std::string("Start: flow ") + *flow_ + ", " + std::to_string(bytes_.value_or(0)) +
                   " bytes, checksum " + sum + ", target " + WrittenTarget());
  }
}

Record DeviceRun::Finish() {
  TMainForm& form = *form_;
  // Disconnect, as the window's user would; Close also ends a link a device change left.
  if (form.IsLinked) form.LinkBtnClick();
  form.Close();
  ShowMemo();
  Record s = std::move(*summary_);
  if (s.Outcome == Result::Interrupted && !(ctx_.Options.Quiet && ctx_.Options.Json)) {
    ctx_.Screen.Human(prefix_ + s.Message + " (signal " + std::to_string(s.Signal) +
                      "); the link to the device is closed");
  }
  if (trace_ && !trace_->Finish()) {
    ctx_.Screen.Err(ctx_.Env.ProgramName + ": " + prefix_ + trace_->Error());
    NoteOutputLost(s, trace_->Error());
  }
  s.ImageSha256 = sha256_;
  s.DeviceVersion = version_;
  if (startedAt_) {
    s.Seconds =
        std::chrono::duration<double>(endedAt_.value_or(Steady::now()) - *startedAt_).count();
    s.StartedMs = startedWallMs_;
  }
  s.EndedMs = endedWallMs_;
  if (linked_) s.Variant = form.DeviceVariant;
  s.Flow = flow_;
  s.Bytes = bytes_;
  s.Checksum = checksum_;
  if (choice_ && (flow_ || s.Outcome == Result::DryRun || s.Outcome == Result::Refused)) {
    s.Target = WrittenTarget();
  }
  s.Device = Path();
  s.Serial = NonEmpty(device_.Serial);
  s.Port = NonEmpty(device_.Port);
  s.Product = NonEmpty(device_.Product);
  s.Image = ctx_.Options.Image;
  s.RunId = ctx_.RunId;
  s.Update = number_;
  s.Attempt = attempt_;
  if (!traceName_.empty()) s.Trace = traceName_;
  // The form holds the image; a station that runs for days keeps only the summaries.
  form_.reset();
  traced_.reset();
  trace_.reset();
  return s;
}

void DeviceRun::CheckTimers() {
  if (!form_ || summary_) return;
  if (startDue_) {
    // Pressed here, outside the report's hand-over that brought the version: the device sends
    // its next idle report a whole period later, so none is on its way when Start goes out.
    const bool gone = !form_->ActiveDevice;
    if (!version_ && !gone && Steady::now() < *startDue_) return;
    startDue_.reset();
    // A device that left is not waited for: Start says it is not linked, at once.
    leftWhileWaiting_ = gone;
    if (!version_ && !gone) Verbose(1, "no version report came; starting without it");
    StartUpdate();
    return;
  }
  form_->CheckTimers();
}

std::int64_t DeviceRun::MsUntilTimer() {
  if (!form_ || summary_) return -1;
  if (startDue_) {
    if (version_ || !form_->ActiveDevice) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*startDue_ - Steady::now());
    return std::max<std::int64_t>(0, left.count());
  }
  return form_->MsUntilTimer();
}

void DeviceRun::TakeImage() {
  if (form_->Controls.FileLabel.Caption.empty()) return;
  bytes_ = form_->Engine.Image.Size();
  checksum_ = form_->Engine.ImageChecksum;
  sha256_ = ctx_.Sha256Of(form_->Engine.Image);
}

void DeviceRun::OnChanged() {
  ShowMemo();
  const std::uint32_t mask = form_->Engine.ChannelMask & 0x0F;
  if (flow_ == 'D' && mask != channelsSeen_ && !summary_) {
    channelsSeen_ = mask;
    if (mask != 0) Verbose(1, "channels present: " + ChannelsText(mask));
  }
  if (startedAt_ && !summary_ && ctx_.Changed) ctx_.Changed(false);
}

}  // namespace lumiset::cli
