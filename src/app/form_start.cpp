// TMainForm's Start and the run's answers: the refusals, the bar's range, the flow, the hold
// before the first command, every report the reader hands over, and the quiet time before a
// decisive answer that finds a run one answer behind.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>

#include "app/form_guarded.h"
#include "app/main_form.h"
#include "image/image_stream.h"
#include "update/texts.h"

namespace lumiset {

namespace {

std::int32_t ClampToInt32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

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

}  // namespace lumiset
