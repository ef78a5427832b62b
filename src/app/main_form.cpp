#include "app/main_form.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "image/image_stream.h"
#include "update/texts.h"

namespace lumiset {

namespace {

std::int32_t ClampToInt32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::string AppTitleFromProgramPath(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  name = name.substr(0, name.find('.'));
  for (std::size_t i = 1; i < name.size(); ++i) {
    name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  return name;
}

std::string WithFullStop(const std::string& message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

std::int64_t TMainForm::MsLeft(std::uint32_t now, std::uint32_t since, std::uint32_t span) {
  const std::uint32_t elapsed = now - since;
  return elapsed >= span ? 0 : static_cast<std::int64_t>(span - elapsed);
}

TMainForm::TMainForm(HidController& hidCtl, MainThreadQueue& queue, Clock& clock, Dialogs& dialogs,
                     const DateTimeFormat& dateFormat, std::string appTitle)
    : Engine(Controls, *this, clock, dialogs, dateFormat),
      hidCtl_(hidCtl),
      queue_(queue),
      clock_(clock),
      dialogs_(dialogs),
      dateFormat_(dateFormat),
      appTitle_(std::move(appTitle)) {
  hidCtl_.SetDeviceChangeHandler([this] { HidCtlDeviceChange(); });
}

TMainForm::~TMainForm() {
  *alive_ = false;
  hidCtl_.SetDeviceChangeHandler(nullptr);
  EndLink();
  for (Retired& r : retired_) {
    r.Reader->Stop();
    if (r.CheckIn) hidCtl_.CheckIn(r.Reader->Device());
  }
}

template <class F>
void TMainForm::Guarded(F&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    dialogs_.ShowGeneralError(appTitle_, WithFullStop(e.what()));
  } catch (...) {
    dialogs_.ShowGeneralError(appTitle_, "");
  }
  Changed();
}

void TMainForm::Changed() {
  if (OnChanged) OnChanged();
}

// ---------------------------------------------------------------- writes to the device

std::uint16_t TMainForm::OutputReportByteLength() {
  return ActiveDevice ? ActiveDevice->Caps().OutputReportByteLength : 0;
}

std::uint32_t TMainForm::WriteReport(const std::uint8_t* report, std::size_t length) {
  if (!ActiveDevice) return 0;
  // Counted before the write starts: a report read from now on may be its answer.
  if (ReaderThread) ReaderThread->NoteWrite();
  lastWrite_ = clock_.TickCount();
  return static_cast<std::uint32_t>(ActiveDevice->Write(report, length));
}

// ---------------------------------------------------------------- start-up, image, Start

void TMainForm::FormCreate() {
  Guarded([&] {
    Engine.Image.Clear();
    Engine.SetBarColour(0);
  });
}

void TMainForm::Button2Click() {
  Guarded([&] {
    const auto name = dialogs_.ChooseFile(OpenDialog1.Filter, OpenDialog1.FileName);
    if (!name) return;
    OpenDialog1.FileName = *name;
    // A running update keeps sending the image Start loaded: the choice is for the next Start,
    // which loads the file again anyway. Only the summary shows the new file now.
    const bool running = Engine.UpdateRunning();
    ImageStream chosen;
    ImageStream& image = running ? chosen : Engine.Image;
    image.Clear();
    try {
      image.LoadFromFile(*name);
    } catch (const std::bad_alloc&) {
      image.Clear();
      throw ImageLoadError("Not enough memory to load " + *name);
    }
    Controls.FileLabel.Caption = *name;
    if (running) {
      ShowImageSummary(chosen);
    } else {
      ShowImageSummary();
    }
  });
}

void TMainForm::ShowImageSummary() {
  if (!ShowFileEntry()) return;
  Engine.ImageChecksum = ImageChecksumOf(Engine.Image);
  Controls.CksLabel.Caption = ChecksumText(Engine.ImageChecksum);
}

void TMainForm::ShowImageSummary(const ImageStream& image) {
  if (!ShowFileEntry()) return;
  Controls.CksLabel.Caption = ChecksumText(ImageChecksumOf(image));
}

bool TMainForm::ShowFileEntry() {
  const auto entry = FindFileEntry(OpenDialog1.FileName);
  if (!entry) {
    Controls.DateLabel.Caption.clear();
    Controls.SizeLabel.Caption.clear();
    return false;
  }
  if ((entry->Attributes & ~attr::SummaryMask) == 0) {
    Controls.DateLabel.Caption = EntryDateText(entry->LastWrite, dateFormat_);
    Controls.SizeLabel.Caption = EntrySizeText(entry->Size);
  }
  return true;
}

void TMainForm::ProgBtnClick() {
  Guarded([&] {
    if (!HasBinExtension(OpenDialog1.FileName)) {
      dialogs_.ShowMessage(text::FileFormatError);
      return;
    }
    if (!ActiveDevice) {
      dialogs_.ShowMessage(text::DeviceNotLinked);
      return;
    }
    try {
      Engine.Image.Clear();
      Engine.Image.LoadFromFile(OpenDialog1.FileName);
    } catch (const std::exception&) {  // a failed open or read, or no memory
      Engine.Image.Clear();
      dialogs_.ShowMessage(text::FailedToLoad);
      return;
    }
    // Writing nothing and reporting success would let a truncated build pass as good.
    if (Engine.Image.Size() == 0) {
      dialogs_.ShowMessage(text::FileNotCorrect);
      return;
    }
    Controls.TargetSel.Enabled = false;
    ShowImageSummary();

    const std::uint64_t size = Engine.Image.Size();
    ProgressBarState& bar = Controls.ProgressBar1;
    bar.SetPosition(0);
    bar.SetMax(ClampToInt32(static_cast<std::int64_t>(
        std::min<std::uint64_t>(size + size / 10, std::numeric_limits<std::int32_t>::max()))));
    bar.SetMin(ClampToInt32(-static_cast<std::int64_t>(
        std::min<std::uint64_t>(size / 10, std::numeric_limits<std::int32_t>::max()))));

    const FlowChoice choice = ChooseFlow(size, DeviceVariant);
    if (choice.Refusal == FlowRefusal::FileNotCorrect) {
      dialogs_.ShowMessage(text::FileNotCorrect);
      return;
    }
    if (choice.Refusal == FlowRefusal::FileTooLarge) {
      // Nothing disabled the target group on this variant's link, so it comes back.
      Controls.TargetSel.Enabled = true;
      dialogs_.ShowMessage(text::FileTooLarge);
      return;
    }
    RadioGroupState& target = Controls.TargetSel;
    if (choice.Flow == FlowKind::A || choice.Flow == FlowKind::C) {
      target.ItemIndex = 4;  // MCU
    } else if (choice.Flow == FlowKind::B && target.ItemIndex == 4) {
      target.ItemIndex = 0;  // CH 1
    }
    Engine.UpdateStep = choice.FirstStep;
    updateLink_ = linkId_;
    Controls.ProgBtn.Enabled = false;
    Controls.ProgBtn.Caption = text::Downloading;
    Engine.StartTick = clock_.TickCount();
    const std::uint32_t hold =
        choice.Flow == FlowKind::C || choice.Flow == FlowKind::D ? HoldFirstCommandMs() : 0;
    // The next Start looks at the reports that come after this one.
    lastIdleReport_.reset();
    idlePeriod_.reset();
    longestAnswer_ = 0;
    quiet_.reset();
    timeoutLook_.reset();
    if (hold > 0) {
      Engine.After(
          hold, [this] { Engine.RunUpdateStep(); }, /*afterIdleReport=*/true);
    } else {
      Engine.RunUpdateStep();
    }
    ArmAnswerTimeout();
  });
}

// A variant 1 or 2 device sends its version now and then while idle. One that is on its way
// when Start writes is read after the write, so it cannot be told from the answer by when it
// came, and the run goes one answer behind. The quiet time before every decisive answer finds
// such a run out (BeginQuiet); the hold only makes it rarer where that is cheap: when two idle
// reports since the link (or the last Start) tell the period and the next one is due within
// kCheapHoldMs, the first command goes out right behind it, a whole period before the one after.
// It waits no longer than kCheapHoldMs past the time the report was due.
std::uint32_t TMainForm::HoldFirstCommandMs() {
  if (linkVariant_ != 1 && linkVariant_ != 2) return 0;
  if (!lastIdleReport_ || !idlePeriod_) return 0;
  const std::uint32_t since = clock_.TickCount() - *lastIdleReport_;
  const std::uint32_t due = since >= *idlePeriod_ ? 0 : *idlePeriod_ - since;
  return due > kCheapHoldMs ? 0 : due + kCheapHoldMs;
}

void TMainForm::TntButton1Click() {
  Guarded([&] {
    if (ActiveDevice) Engine.SendTestReport();
  });
}

// ---------------------------------------------------------------- discovery and connection

bool TMainForm::MatchProductId(std::uint16_t productId) {
  const int variant = VariantOfProductId(productId);
  if (variant < 0) return false;
  DeviceVariant = variant;
  return true;
}

void TMainForm::HidCtlDeviceChange() {
  Guarded([&] {
    Controls.LinkBtn.Enabled = false;
    Controls.LinkBtn.Caption = text::Connect;
    IsLinked = false;
    hidCtl_.Enumerate(
        [this](HidDevice& device, int index) { return HidCtlEnumerate(device, index); });
  });
}

bool TMainForm::HidCtlEnumerate(HidDevice& device, int /*index*/) {
  const HidAttributes a = device.Attributes();
  if (a.VendorID != kVendorId) return true;
  if (!MatchProductId(a.ProductID)) return true;
  Controls.LinkBtn.Enabled = true;
  return false;
}

void TMainForm::LinkBtnClick() {
  Guarded([&] {
    Engine.ClearDiagText();
    Controls.Timer1.Enabled = false;
    if (IsLinked) {
      DisconnectBranch();
    } else {
      ConnectBranch();
    }
  });
}

void TMainForm::ConnectBranch() {
  // A link a device change left behind (the caption already says "Connect") ends first, so
  // its device can be checked out again and no reader outlives it.
  if (ReaderThread || ActiveDevice) DisconnectBranch();
  Engine.Pending.reset();
  ReapRetired();

  Controls.LinkBtn.Caption = text::DisConnect;
  IsLinked = true;
  ActiveDevice = hidCtl_.CheckOutByID(kVendorId, ProductIdOfVariant(DeviceVariant));
  auto refuse = [&](const std::string& why) {
    if (ActiveDevice) hidCtl_.CheckIn(ActiveDevice);
    ActiveDevice = nullptr;
    Controls.LinkBtn.Caption = text::Connect;
    IsLinked = false;
    dialogs_.ShowError(why);
  };
  if (!ActiveDevice) {
    const std::string why = hidCtl_.CheckOutError();
    refuse(why.empty() ? text::DeviceNotFound : why);
    return;
  }
  const HidCaps caps = ActiveDevice->Caps();
  if (caps.InputReportByteLength > kReportBufferSize ||
      caps.OutputReportByteLength > kReportBufferSize ||
      caps.OutputReportByteLength < layout::MinOutputReport || caps.InputReportByteLength < 2) {
    refuse("Device not supported: its reports are " + std::to_string(caps.InputReportByteLength) +
           " bytes in and " + std::to_string(caps.OutputReportByteLength) +
           " bytes out; this program handles 2 to 2049 bytes in and 13 to 2049 bytes out");
    return;
  }
  ++linkId_;
  linkVariant_ = DeviceVariant;
  answerSince_.reset();
  linkedAt_ = clock_.TickCount();
  lastIdleReport_.reset();
  idlePeriod_.reset();
  quiet_.reset();
  timeoutLook_.reset();
  if (DeviceVariant == 1 || DeviceVariant == 2) {
    Engine.UpdateStep = 200;
    Controls.TargetSel.Enabled = false;
  }
  const HidAttributes a = ActiveDevice->Attributes();
  Engine.AddDiagLine("VID:%04X PID:%04X", static_cast<unsigned>(a.VendorID),
                     static_cast<unsigned>(a.ProductID));
  Engine.AddDiagLine("Dev->Caps.OutputReportByteLength:%04X",
                     static_cast<unsigned>(caps.OutputReportByteLength));
  ReaderThread = std::make_unique<TDevInThread>(
      ActiveDevice, Engine.InReport.data(), Engine.InReport.size(), queue_,
      TDevInThread::Handlers{[this](bool stale) { OnReport(stale); }, [this] { OnReadFailed(); },
                             [this](std::uint64_t probe) { OnQuiet(probe); }});
}

void TMainForm::OnReport(bool stale) {
  const bool versions = linkVariant_ == 1 || linkVariant_ == 2;
  if (quiet_) {
    // A report while the run listens for one nobody asked for: the answer it holds, and every
    // answer before it, may belong to the command before.
    EndOutOfStep();
    return;
  }
  if (stale || Engine.Waiting()) {
    // Read before the latest command went out, or while the next command waits to go out, so
    // it answers nothing: an unasked report, such as the version a variant 1 or 2 device sends
    // while idle.
    if (versions) {
      Engine.LogVersionLine();
      NoteIdleReport();
    }
    // Start's first command goes out right behind the idle report.
    if (Engine.Waiting() && Engine.Pending->AfterIdleReport) {
      SendWaiting();
    } else {
      Changed();
    }
    return;
  }
  if (versions && !Engine.UpdateRunning()) NoteIdleReport();
  if (answerSince_) {
    longestAnswer_ = std::max(longestAnswer_, clock_.TickCount() - *answerSince_);
  }
  answerSince_.reset();
  timeoutLook_.reset();
  if (versions && UpdateOnThisLink() && Engine.Decisive()) {
    BeginQuiet();  // nothing to show yet
    return;
  }
  RunStep();
}

void TMainForm::RunStep() {
  try {
    Engine.RunUpdateStep();
  } catch (...) {
    ArmAnswerTimeout();  // the reader ends with this error; the update must still end
    Changed();
    throw;
  }
  ArmAnswerTimeout();
  Changed();
}

void TMainForm::NoteIdleReport() {
  const std::uint32_t now = clock_.TickCount();
  if (lastIdleReport_) idlePeriod_ = now - *lastIdleReport_;
  lastIdleReport_ = now;
}

// Only one report nobody asked for can be on its way when a run starts: the device sends no
// idle report once it has taken a command. A run that took one for an answer therefore still
// owes one answer, which comes within the device's answer time of the latest command. So a
// decisive answer is held for a quiet time longer than any answer time this run has seen,
// then the reader looks once more; only when nothing came is the answer acted on.
void TMainForm::BeginQuiet() {
  quiet_ = Quiet{clock_.TickCount(), QuietMs(), std::nullopt, Engine.InReport};
}

std::uint32_t TMainForm::QuietMs() const {
  const std::uint64_t ms = static_cast<std::uint64_t>(longestAnswer_) * kQuietFactor;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(ms, kQuietMinMs, kQuietMaxMs));
}

void TMainForm::OnQuiet(std::uint64_t probe) {
  if (timeoutLook_ == probe) {
    // The reader found no answer waiting: the time-out is judged just after, outside the
    // hand-over, since it ends the link.
    queue_.Post([this, alive = alive_] {
      if (*alive) JudgeTimeOut();
    });
    return;
  }
  if (!quiet_ || quiet_->Probe != probe) return;  // a look asked for by a run that has ended
  Engine.InReport = quiet_->Report;
  quiet_.reset();
  RunStep();
}

void TMainForm::EndOutOfStep() {
  quiet_.reset();
  timeoutLook_.reset();
  answerSince_.reset();
  Engine.Pending.reset();
  Controls.Timer1.Enabled = false;
  Engine.UpdateStep = 0;
  Engine.RestoreStartButton();
  Controls.TargetSel.Enabled = true;
  Engine.AddDiagText("A report came that no command asked for");
  Changed();
  dialogs_.ShowError(text::OutOfStep);
}

bool TMainForm::UpdateOnThisLink() const {
  return Engine.UpdateRunning() && ReaderThread && updateLink_ == linkId_;
}

void TMainForm::ArmAnswerTimeout() {
  // Each command of a running update waits a limited time for its answer; flow D's final
  // check runs under Timer1 instead.
  if (UpdateOnThisLink() && !Controls.Timer1.Enabled && !Engine.Waiting()) {
    answerSince_ = clock_.TickCount();
  } else {
    answerSince_.reset();
  }
}

// Any handler may run inside another's dialog (a window's modal box runs the event loop), so
// ending a link never runs other handlers and never frees what an outer frame still uses: the
// reader runs no hand-over once stopped (one already queued is dropped: a report handed over
// after its link ended answers nothing), and a reader stopped from inside its own hand-over is
// kept, with its device, until that hand-over has returned and the thread has ended.
void TMainForm::StopReader() {
  if (!ReaderThread) return;
  std::unique_ptr<TDevInThread> reader = std::move(ReaderThread);
  if (!reader->Stop()) retired_.push_back({std::move(reader), false});
}

void TMainForm::ReleaseDevice() {
  if (!ActiveDevice) return;
  const std::shared_ptr<HidDevice> device = std::move(ActiveDevice);
  ActiveDevice = nullptr;
  // The reader comes first: a device whose reader is still ending is given back after it.
  for (Retired& r : retired_) {
    if (r.Reader->Device() == device) {
      r.CheckIn = true;
      return;
    }
  }
  hidCtl_.CheckIn(device);
}

void TMainForm::ReapRetired() {
  std::vector<Retired> ended;
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (it->Reader->InHandOver() || !it->Reader->Finished()) {
      ++it;
      continue;
    }
    ended.push_back(std::move(*it));
    it = retired_.erase(it);
  }
  for (Retired& r : ended) {
    r.Reader->Stop();  // joins a thread that has returned
    if (r.CheckIn) hidCtl_.CheckIn(r.Reader->Device());
  }
}

void TMainForm::EndLink() {
  Engine.Pending.reset();
  quiet_.reset();
  timeoutLook_.reset();
  StopReader();
  ReleaseDevice();
}

void TMainForm::DisconnectBranch() {
  answerSince_.reset();
  quiet_.reset();
  timeoutLook_.reset();
  Engine.Pending.reset();
  Controls.LinkBtn.Caption = text::Connect;
  IsLinked = false;
  StopReader();
  Controls.TargetSel.Enabled = true;
  ReleaseDevice();
  Engine.RestoreStartButton();
  Engine.SetBarColour(0);
}

void TMainForm::OnReadFailed() {
  // The device went away or the read broke: that is no answer. The reader ends as soon as
  // this returns, so the link is ended just after, outside the hand-over.
  queue_.Post([this, alive = alive_, link = linkId_] {
    if (*alive) LostLink(link);
  });
}

void TMainForm::LostLink(std::uint64_t link) {
  Guarded([&] {
    if (link != linkId_ || !ReaderThread) return;  // already ended another way
    // A running flow ends here instead of stalling or judging stale bytes.
    const bool running = UpdateOnThisLink();
    if (running) {
      Controls.Timer1.Enabled = false;
      Engine.UpdateStep = 0;
    }
    // Let go of the device completely, so Start says there is no link and Connect can link
    // it again once it is back.
    DisconnectBranch();
    if (running) dialogs_.ShowError(text::DeviceLost);
  });
}

void TMainForm::AnswerTimedOut() {
  Guarded([&] {
    // UpdateStep goes first: an answer handed over while the reader stops is no longer one.
    Engine.UpdateStep = 0;
    Controls.Timer1.Enabled = false;
    DisconnectBranch();
    dialogs_.ShowError(text::DeviceNotResponding);
  });
}

void TMainForm::Timer1Timer() {
  Guarded([&] {
    Engine.ClearDiagText();
    Controls.Timer1.Enabled = false;
    // The link the time-out was armed for ends, even when a device change cleared IsLinked.
    DisconnectBranch();
    dialogs_.ShowError(text::TimeOut);
  });
}

void TMainForm::SendWaiting() {
  Guarded([&] {
    try {
      Engine.SendPending();
    } catch (...) {
      ArmAnswerTimeout();
      throw;
    }
    ArmAnswerTimeout();
  });
}

void TMainForm::CheckTimers() {
  ReapRetired();
  if (quiet_) {
    // The answer has come: no time-out runs while the run listens past it.
    if (MsUntilQuietEnds() == 0) quiet_->Probe = ReaderThread->Probe();
    return;
  }
  const std::uint32_t now = clock_.TickCount();
  const TimerState& t = Controls.Timer1;
  if (t.Enabled && MsLeft(now, t.EnabledAt, t.Interval) == 0) {
    TimeOutDue(true);
  } else if (Engine.Waiting() && Engine.MsUntilSend() == 0) {
    SendWaiting();
  } else if (answerSince_ && MsLeft(now, *answerSince_, AnswerTimeoutMs) == 0) {
    TimeOutDue(false);
  }
}

// A time-out is judged only after the reader has looked at the device once more: an answer that
// has arrived (a process stopped and resumed finds its time-out long past, with the answer
// waiting) is read and taken first. Without a reader there is nothing to look at.
void TMainForm::TimeOutDue(bool timer1) {
  if (!ReaderThread) {
    if (timer1) {
      Timer1Timer();
    } else {
      AnswerTimedOut();
    }
    return;
  }
  if (timeoutLook_) return;  // the look already asked for has not answered yet
  timer1OnLook_ = timer1;
  timeoutLook_ = ReaderThread->Probe();
}

void TMainForm::JudgeTimeOut() {
  if (!timeoutLook_) return;  // an answer came meanwhile, or the link ended
  timeoutLook_.reset();
  const std::uint32_t now = clock_.TickCount();
  const TimerState& t = Controls.Timer1;
  if (timer1OnLook_) {
    if (t.Enabled && MsLeft(now, t.EnabledAt, t.Interval) == 0) Timer1Timer();
  } else if (answerSince_ && MsLeft(now, *answerSince_, AnswerTimeoutMs) == 0) {
    AnswerTimedOut();
  }
}

std::int64_t TMainForm::MsUntilQuietEnds() const {
  if (!quiet_ || quiet_->Probe || !ReaderThread) return -1;
  return MsLeft(clock_.TickCount(), quiet_->Since, quiet_->Ms);
}

std::int64_t TMainForm::MsUntilTimer() {
  const std::uint32_t now = clock_.TickCount();
  std::int64_t due = -1;
  auto take = [&](std::int64_t ms) { due = due < 0 ? ms : std::min(due, ms); };
  const TimerState& t = Controls.Timer1;
  // A time-out waiting for the reader's look is due again only when the look has answered;
  // none runs while the run listens past a decisive answer.
  if (!timeoutLook_ && !quiet_) {
    if (t.Enabled) take(MsLeft(now, t.EnabledAt, t.Interval));
    if (answerSince_) take(MsLeft(now, *answerSince_, AnswerTimeoutMs));
  }
  if (Engine.Waiting()) take(Engine.MsUntilSend());
  const std::int64_t quiet = MsUntilQuietEnds();
  if (quiet >= 0) take(quiet);
  // A reader still ending is looked at again soon (it wakes the loop when it ends).
  if (!retired_.empty()) take(TDevInThread::kWaitSlice.count());
  return due;
}

void TMainForm::Close() {
  EndLink();
  ReapRetired();
}

}  // namespace lumiset
