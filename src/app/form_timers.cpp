// TMainForm's timers and the endings they bring: the answer time-out, Timer1 of flow D's final
// check, the commands that wait, the quiet time's end, and the reader's last look before any
// time-out is judged. The host loop asks MsUntilTimer how long it may sleep and calls
// CheckTimers; nothing here blocks.
#include <algorithm>
#include <cstdint>

#include "app/form_guarded.h"
#include "app/main_form.h"
#include "update/texts.h"

namespace lumiset {

std::int64_t TMainForm::MsLeft(std::uint32_t now, std::uint32_t since, std::uint32_t span) {
  const std::uint32_t elapsed = now - since;
  return elapsed >= span ? 0 : static_cast<std::int64_t>(span - elapsed);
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

}  // namespace lumiset
