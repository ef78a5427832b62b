// What a device's run shows while it runs: the program's messages, the -v and -vv lines (the
// form's memo), and the figures of the progress display.
#include "cli/device_run.h"

#include <string_view>

namespace lumiset::cli {

void DeviceRun::Say(const std::string& text) {
  ctx_.Screen.Err(ctx_.Env.ProgramName + ": " + prefix_ + text);
}

void DeviceRun::Notice(const std::string& text) {
  if (!ctx_.Options.Quiet) Say(text);
}

void DeviceRun::Verbose(int level, const std::string& text) {
  if (!ctx_.Options.Quiet && ctx_.Options.Verbose >= level) ctx_.Screen.Err(prefix_ + text);
}

void DeviceRun::ShowMemo() {
  const MemoState& memo = form_->Controls.TntMemo1;
  const bool shown = ctx_.Options.Verbose >= 2 && !ctx_.Options.Quiet;
  if (!shown && versionSettled_) {
    memoShown_ = memo.Total();
    return;
  }
  memo.ForEachSince(memoShown_, [&](const std::string& line) {
    NoteVersion(line);
    if (shown && !line.empty()) ctx_.Screen.Err(prefix_ + line);
  });
}

void DeviceRun::NoteVersion(const std::string& line) {
  // The memo's line for an idle version report.
  static constexpr std::string_view kVersion = "VER:";
  if (versionSettled_ || line.compare(0, kVersion.size(), kVersion) != 0) return;
  version_ = line.substr(kVersion.size());
  if (startedAt_) versionSettled_ = true;
}

ProgressFigures DeviceRun::Figures() {
  ProgressFigures f;
  if (ctx_.Station) f.Prefix = Printable(Path());
  f.Sent = form_->Engine.Image.Position();
  f.Total = form_->Engine.Image.Size();
  const auto now = Steady::now();
  if (!rateOrigin_ && f.Sent > 0) rateOrigin_.emplace(now, f.Sent);
  if (rateOrigin_) {
    f.Seconds = std::chrono::duration<double>(now - rateOrigin_->first).count();
    f.SentAtOrigin = rateOrigin_->second;
  }
  return f;
}

}  // namespace lumiset::cli
