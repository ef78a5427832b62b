#include "cli/host.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace lumiset::cli {

namespace {

// The longest the main loop sleeps without looking at the interrupt flag.
constexpr std::chrono::milliseconds kSlice{100};
// A backend raises its first device change soon after Start; this long at most.
constexpr std::chrono::seconds kFirstChangeWait{3};
// The progress display is redrawn at most this often.
constexpr std::chrono::milliseconds kRedraw{100};

bool ShowsProgress(const FlashOptions& o, const FlashEnv& env) {
  return !o.Quiet &&
         (o.Progress == ProgressMode::Always || (o.Progress == ProgressMode::Auto && env.Terminal));
}

}  // namespace

RunHost::RunHost(const FlashOptions& options, const FlashEnv& env)
    : o_(options),
      env_(env),
      console_(env.Out, env.Err, ShowsProgress(options, env), options.Json),
      context_{o_,        env_, console_, queue_, o_.Station(), [this](bool v) { Changed(v); },
               NewRunId()},
      awake_(MakeSystemSleepInhibitor(env.ProgramName)) {
  awake_.OnUnavailable = [this](const std::string& why) {
    if (o_.Verbose > 0 && !o_.Quiet) Say("cannot keep the system awake during the update: " + why);
  };
}

RunHost::~RunHost() {
  // A run that ended early (a refused file, no device) still says what its history missed.
  FinishHistory(exit_code::Error);
}

int RunHost::FinishHistory(int code) {
  if (!history_ || historyFinished_) return code;
  historyFinished_ = true;
  const HistorySink::Outcome h = history_->Finish();
  const auto records = [](std::int64_t n) {
    return std::to_string(n) + (n == 1 ? " record" : " records");
  };
  if (h.NotStored > 0) {
    Say("history " + h.StoreError + "; " + records(h.NotStored) + " of this run not kept there");
    if (code == exit_code::Done) code = exit_code::IoError;
  }
  if (h.NotShared > 0) {
    Say(h.ShareError + "; " + records(h.NotShared) + " not yet shared: kept in " +
        history_->File() + ", sent with the next run");
    if (code == exit_code::Done) code = exit_code::NotShared;
  }
  return code;
}

void RunHost::Say(const std::string& text) {
  console_.Err(env_.ProgramName + ": " + text);
}

bool RunHost::OpenLog() {
  if (o_.Log.empty()) return true;
  if (log_.Open(o_.Log)) return true;
  Say(log_.Error());
  return false;
}

void RunHost::OpenHistory() {
  if (!o_.HistoryFile.empty() && !history_) {
    history_ = std::make_unique<HistorySink>(o_.HistoryFile, o_.HistoryServer);
  }
}

void RunHost::Emit(Record& r) {
  r.RunId = context_.RunId;
  r.Image = o_.Image;
  const std::string json = ToJson(r);
  if (o_.Json) console_.Out(json);
  // A log that cannot be written stops no update; the run's exit code says it is incomplete.
  log_.Append(json);
  if (history_) history_->Append(json);
  records_.push_back(r);
}

Record RunHost::Alone(Result result, const std::string& message,
                      std::optional<std::string> reason) {
  Record r;
  r.Outcome = result;
  r.Message = message;
  r.Reason = std::move(reason);
  r.EndedMs = WallClockMs();
  if (result == Result::NoDevice && !o_.Station()) {
    // As a single run reports it: the image it would have written.
    ImageStream image;
    try {
      image.LoadFromFile(o_.Image);
      r.Bytes = image.Size();
      r.Checksum = ImageChecksumOf(image);
    } catch (const std::exception&) {
    }
  }
  Emit(r);
  return r;
}

Record RunHost::InterruptedBeforeStart() {
  const std::string why = "interrupted before the update started";
  Say(why + " (signal " + std::to_string(Signal()) + ")");
  Record r;
  r.Outcome = Result::Interrupted;
  r.Message = why;
  r.Signal = Signal();
  Emit(r);
  return r;
}

void RunHost::StartDevices() {
  devices_ = std::make_unique<DeviceSource>(
      o_, env_, queue_, [this](const std::string& path, const std::string& message) {
        Say(Printable(path) + ": " + message);
        for (auto& run : runs_) {
          if (run->Path() == path) run->ReplayDiffered(message);
        }
      });
  hub_ = std::make_unique<DeviceHub>(*devices_->Top);
  hub_->SetChangeHandler([this] {
    ++changes_;
    rescan_ = true;
  });
  hub_->Start();
}

bool RunHost::WaitForDevices(const std::function<bool()>& satisfied) {
  const auto now = Steady::now();
  const auto deadline = now + std::chrono::duration_cast<Steady::duration>(
                                  std::chrono::duration<double>(o_.WaitSeconds));
  const auto firstChangeBy = std::max(deadline, now + kFirstChangeWait);
  for (;;) {
    if (Interrupted()) return false;
    if (changes_ > 0 && satisfied()) return true;
    const auto until = changes_ > 0 ? deadline : firstChangeBy;
    const auto t = Steady::now();
    if (t >= until) return false;
    queue_.WaitAndDrain(std::min(std::chrono::ceil<std::chrono::milliseconds>(until - t), kSlice));
  }
}

void RunHost::Launch(const DeviceInfo& device, int number, std::unique_ptr<TraceWriter> trace,
                     std::string traceName) {
  prefixWidth_ = std::max(prefixWidth_, TextWidth(Printable(device.Path)));
  runs_.push_back(std::make_unique<DeviceRun>(context_, hub_->View(device.Path), device, number,
                                              std::move(trace), std::move(traceName)));
  runs_.back()->Begin();
}

bool RunHost::Running(const std::string& path) const {
  return std::any_of(runs_.begin(), runs_.end(),
                     [&](const auto& run) { return run->Path() == path; });
}

void RunHost::Changed(bool ending) {
  for (const auto& run : runs_) awake_.Update(run.get(), run->Started());
  if (!console_.ShowsProgress()) return;
  if (ending && !o_.Station()) {
    // The bar as the ending finds it stays on screen above it.
    Redraw(true);
    console_.EndProgress();
    return;
  }
  Redraw(false);
}

void RunHost::Redraw(bool force) {
  if (!console_.ShowsProgress()) return;
  const auto now = Steady::now();
  if (!force && now - drawnAt_ < kRedraw) return;
  drawnAt_ = now;
  const TerminalSize size = env_.Size ? env_.Size() : TerminalSize{};
  const auto width = static_cast<std::size_t>(std::max(size.Columns, 0));
  std::vector<std::string> lines;
  std::size_t running = 0;
  for (const auto& run : runs_) {
    if (!run->Started()) continue;
    ++running;
    ProgressFigures f = run->Figures();
    f.PrefixWidth = prefixWidth_;
    lines.push_back(ProgressLine(f, width));
  }
  // Never more lines than the terminal has rows (one stays for the cursor): the display
  // would scroll and leave copies of itself behind.
  if (size.Rows > 1 && lines.size() > static_cast<std::size_t>(size.Rows - 1)) {
    const std::size_t fit = static_cast<std::size_t>(size.Rows - 2);
    const std::size_t hidden = lines.size() - fit;
    lines.resize(fit);
    lines.push_back(ProgressSummaryLine(hidden, running, done_, failed_, width));
  }
  console_.Progress(std::move(lines), size.Columns);
}

void RunHost::FinishEnded(const std::function<void(const DeviceRun&, Record&)>& ended) {
  bool any = false;
  // A run's Finish drains the queue while its reader stops, so others may end meanwhile.
  for (std::size_t i = 0; i < runs_.size();) {
    if (!runs_[i]->Ended()) {
      ++i;
      continue;
    }
    std::unique_ptr<DeviceRun> run = std::move(runs_[i]);
    awake_.Update(run.get(), false);
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i));
    Record r = run->Finish();
    if (ended) ended(*run, r);
    run.reset();
    (ExitCodeOf(r) == exit_code::Done ? done_ : failed_)++;
    Emit(r);
    any = true;
    i = 0;
  }
  if (any) Redraw(true);
}

void RunHost::Loop(bool watching, const std::function<void()>& arrivals,
                   const std::function<void(const DeviceRun&, Record&)>& ended) {
  for (;;) {
    if (Interrupted()) {
      for (auto& run : runs_) run->Interrupt(Signal());
      FinishEnded(ended);
      return;
    }
    if (arrivals && TakeRescan()) arrivals();
    FinishEnded(ended);
    if (!watching && runs_.empty()) return;
    std::chrono::milliseconds wait = kSlice;
    for (auto& run : runs_) {
      const std::int64_t timer = run->MsUntilTimer();
      if (timer >= 0) wait = std::min(wait, std::chrono::milliseconds(timer));
    }
    if (!(arrivals && rescan_)) queue_.WaitAndDrain(wait);
    for (std::size_t i = 0; i < runs_.size(); ++i) runs_[i]->CheckTimers();
    Redraw(false);
  }
}

int RunHost::ExitCode(const std::vector<const Record*>& inOrder) {
  int code = exit_code::Done;
  bool decided = false;
  for (const Record* r : inOrder) {
    if (r->Outcome == Result::Interrupted) {
      code = ExitCodeOf(*r);
      decided = true;
      break;
    }
  }
  if (!decided) {
    for (const Record* r : inOrder) {
      if (ExitCodeOf(*r) != exit_code::Done) {
        code = ExitCodeOf(*r);
        break;
      }
    }
  }
  if (log_.IsOpen() && !log_.Finish()) {
    Say(log_.Error());
    if (code == exit_code::Done) code = exit_code::IoError;
  }
  return FinishHistory(code);
}

}  // namespace lumiset::cli
