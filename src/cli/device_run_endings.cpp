// How a device's run ends: the boxes the form shows decide the ending, and the record says
// why; an interruption ends a run the form has not ended.
#include "cli/device_run.h"

#include <cstdio>

#include "update/texts.h"

namespace lumiset::cli {

void DeviceRun::ShowGeneralError(const std::string& caption, const std::string& text) {
  ShowMemo();
  ctx_.Screen.Err(prefix_ + caption + ": " + text);
  generalError_ = text;
}

void DeviceRun::Shown(Box box, const std::string& text) {
  ShowMemo();
  const std::optional<Result> result = Classify(box, text);
  // The first ending decides and is the update's ending line; a box shown while the link
  // closes only adds its line on standard error.
  if (!result || summary_) {
    ctx_.Screen.Err(prefix_ + text);
    return;
  }
  if (ctx_.Changed) ctx_.Changed(true);
  if (!(ctx_.Options.Quiet && ctx_.Options.Json)) ctx_.Screen.Human(prefix_ + text);
  End(*result, text);
  summary_->Reason = ReasonFor(*result, text);
  // Start's refusals of the file say why; the other reasons are the record's.
  if (summary_->Reason && (text == text::FileNotCorrect || text == text::FileTooLarge)) {
    Notice(*summary_->Reason);
  }
}

std::optional<std::string> DeviceRun::ReasonFor(Result result, const std::string& text) const {
  const std::uint64_t size = form_->Engine.Image.Size();
  if (text == text::FileNotCorrect) {
    if (size == 0) return "the image file is empty";
    return "the image is " + std::to_string(size) + " bytes: a variant " +
           std::to_string(form_->DeviceVariant) +
           " device takes only images of 393216 bytes or more";
  }
  if (text == text::FileTooLarge) {
    return "the image is " + std::to_string(size) +
           " bytes: flow B addresses at most 1052671 bytes";
  }
  if (text == text::FailedToLoad) return "the image file could not be read again at Start";
  if (text == text::DeviceNotLinked) {
    if (leftWhileWaiting_) return "the device left while the run waited for its version report";
    return "the device was not linked at Start";
  }
  if (text == text::DeviceLost) {
    if (mismatch_) return *mismatch_;
    return "the device went away or a read from it failed";
  }
  if (text == text::DeviceNotResponding) {
    const double seconds = ctx_.Options.AnswerTimeoutSeconds.value_or(30);
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", seconds);
    return std::string("a command got no answer within ") + limit + " s";
  }
  if (result == Result::NoDevice && text == text::DeviceNotFound) {
    return "the device could not be checked out";
  }
  return std::nullopt;
}

void DeviceRun::End(Result result, std::string message) {
  Record r;
  r.Outcome = result;
  r.Message = std::move(message);
  summary_ = std::move(r);
  endedAt_ = Steady::now();
  endedWallMs_ = WallClockMs();
}

void DeviceRun::Interrupt(int signal) {
  if (summary_) return;
  End(Result::Interrupted, startedAt_ ? "interrupted: the update did not finish"
                                      : "interrupted before the update started");
  summary_->Signal = signal;
  summary_->Reason = "signal " + std::to_string(signal);
}

}  // namespace lumiset::cli
