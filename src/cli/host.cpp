/*
 * Coordinates one invocation's updates. Setup happens before any device is touched: the log, the
 * history, and --skip-passed data. Begin publishes the start record once, and Publish sends every
 * line to standard output (with --json), the log and the history. Launch either starts a DeviceRun
 * or parks a refusal record. Loop then repeats a cycle: it handles arrivals, and FinishEnded
 * collects ended runs and emits their records while MaybeRetry queues further attempts that
 * StartRetries launches once the device is back. End waits for the hooks, writes the summary
 * record, puts the log on disk and finishes the history.
 */
#include "cli/host.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <utility>

#include "cli/run_records.h"
#include "image/file_name.h"
#include "image/image_summary.h"
#include "update/texts.h"

namespace lumiset::cli {

namespace {

namespace fs = std::filesystem;

// The longest the main loop sleeps without looking at the interrupt flag.
constexpr std::chrono::milliseconds kSlice{100};
// A backend raises its first device change soon after Start; this long at most.
constexpr std::chrono::seconds kFirstChangeWait{3};
// The progress display is redrawn at most this often.
constexpr std::chrono::milliseconds kRedraw{100};
// How long a retry waits for its device at least (a lost one has to come back).
constexpr double kRetryWaitSeconds = 10;
// A lost device that is still listed after this long is taken as back.
constexpr std::chrono::seconds kGoneWait{1};

// The trace of a further attempt: fw.trace, fw-2.trace, fw-3.trace...
std::string AttemptTraceName(const std::string& name, int attempt) {
  // Example: "fw.trace" with attempt 3 becomes "fw-3.trace" in the same folder; attempt 1 or an
  // empty name is returned unchanged.
  if (name.empty() || attempt <= 1) return name;
  const fs::path path = PathFromUtf8(name);
  fs::path renamed = path;
  renamed.replace_filename(Utf8FromPath(path.stem()) + "-" + std::to_string(attempt) +
                           Utf8FromPath(path.extension()));
  return Utf8FromPath(renamed);
}

bool SameDevice(const DeviceInfo& a, const DeviceInfo& b) {
  // Without serial or port only the path can identify the device. Otherwise the path is ignored,
  // so a device that comes back under a new path still matches.
  if (a.Serial.empty() && a.Port.empty()) return a.Path == b.Path;
  return a.Serial == b.Serial && a.Port == b.Port;
}

// Endings another attempt can mend: never one after "Process Done!!", nor a refusal. A run
// out of step ended before anything was confirmed; a device's idle report racing Start is the
// usual cause, and the next attempt starts without it.
bool Retryable(const Record& r) {
  // Any other ending, including a refusal or success, is never retried.
  return r.Outcome == Result::NotResponding || r.Outcome == Result::Error ||
         r.Outcome == Result::Lost || r.Outcome == Result::OutOfStep;
}

bool ShowsProgress(const FlashOptions& o, const FlashEnv& env) {
  // Quiet always hides progress; Auto shows it only when the environment reports a terminal.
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
  startedMs_ = WallClockMs();
  startedAt_ = Steady::now();
  if (!o_.OnRecord.empty()) {
    hooks_ = std::make_unique<HookRunner>(o_.OnRecord, o_.OnRecordTimeoutSeconds);
  }
  // The sleep guard's failure is said only with --verbose and without --quiet.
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
  const history::Sink::Outcome h = history_->Finish();
  // Example: 1 gives "1 record", 3 gives "3 records".
  const auto records = [](std::int64_t n) {
    return std::to_string(n) + (n == 1 ? " record" : " records");
  };
  if (h.NotStored > 0) {
    Say("history " + h.StoreError + "; " + records(h.NotStored) + " of this run not kept there");
    // Only a success is turned into IoError; a run that already failed keeps its own code.
    if (code == exit_code::Done) code = exit_code::IoError;
  }
  if (h.NotShared > 0) {
    Say(h.ShareError + "; " + records(h.NotShared) + " not yet shared: kept in " +
        history_->File() + ", sent with the next run");
    // Because the store check comes first, a run missing both gets IoError: the code is no longer
    // Done here.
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
    history_ = std::make_unique<history::Sink>(o_.HistoryFile, o_.HistoryServer);
  }
}

void RunHost::PreparePassed() {
  if (!o_.SkipPassed || !history_) return;
  ImageStream image;
  image.ShareWith(context_.Image);
  try {
    image.LoadFromFile(o_.Image);
    imageSha256_ = context_.Sha256Of(image);
  } catch (const std::exception&) {
    // With no digest, AlreadyPassed answers nothing for every device, so each device is updated.
    return;
  }
  if (o_.HistoryServer.empty()) return;
  // What the other stations of the line have passed, asked once here, before any update:
  // no update ever waits for the server.
  try {
    history::Filter f;
    f.Kind = "update";
    f.Result = ResultName(Result::Done);
    f.ImageSha256 = imageSha256_;
    for (const auto& e : history::OpenShared(o_.HistoryServer)->Query(f)) {
      passedOnServer_.insert(e.Serial);
    }
  } catch (const history::Error& e) {
    // A server failure only narrows the check; the local history is still asked per device.
    Say(std::string(e.what()) + "; --skip-passed knows only this station's history");
  }
}

std::optional<std::string> RunHost::AlreadyPassed(const DeviceInfo& device) {
  if (!o_.SkipPassed || !history_ || imageSha256_.empty()) return std::nullopt;
  if (device.Serial.empty()) {
    Say(Printable(device.Path) +
        " has no serial number: --skip-passed cannot tell whether it "
        "was updated before");
    return std::nullopt;
  }
  // A serial the server lists as passed skips the local lookup.
  bool passed = passedOnServer_.count(device.Serial) > 0;
  if (!passed) {
    std::string error;
    const auto local = history_->Passed(device.Serial, imageSha256_, error);
    // When the local history cannot answer, the device counts as not passed and is updated.
    if (!local) {
      Say("history " + error + "; --skip-passed cannot tell whether " + Printable(device.Serial) +
          " was updated before");
    }
    passed = local.value_or(false);
  }
  if (!passed) return std::nullopt;
  // Only the first 12 hex characters of the digest are shown.
  return "serial number " + Printable(device.Serial) +
         " already has \"Process Done!!\" with this image (SHA-256 " + imageSha256_.substr(0, 12) +
         "...); not updated again (--skip-passed)";
}

void RunHost::Publish(const std::string& json) {
  // The JSON reaches standard output only with --json; the log and the history get it regardless.
  if (o_.Json) console_.Out(json);
  // A log that cannot be written stops no update; the run's exit code says it is incomplete.
  log_.Append(json);
  if (history_) history_->Append(json);
}

std::string RunHost::StartJson(const std::vector<DeviceInfo>& devices) {
  RunStart start;
  start.RunId = context_.RunId;
  start.StartedMs = startedMs_;
  start.Devices = devices;
  // The image as it is now, held in the copy the devices share, its digest worked out once.
  ImageStream image;
  image.ShareWith(context_.Image);
  try {
    image.LoadFromFile(o_.Image);
    start.Bytes = image.Size();
    start.Checksum = ImageChecksumOf(image);
    start.Sha256 = context_.Sha256Of(image);
  } catch (const std::exception&) {
  }
  return RunStartJson(o_, start);
}

void RunHost::Begin(const std::vector<DeviceInfo>& devices) {
  if (begun_) return;
  // Guarded so that the explicit call and the one inside Emit publish the start record only once.
  begun_ = true;
  Publish(StartJson(devices));
  // A run killed from now on leaves this record behind.
  log_.Drain();
}

void RunHost::Emit(Record& r) {
  // Makes the start record precede the first record even when nothing began the run, with an empty
  // device list.
  Begin({});
  r.RunId = context_.RunId;
  r.Image = o_.Image;
  r.Station = o_.StationName;
  if (!o_.Operator.empty()) r.Operator = o_.Operator;
  // What is known lost by now is said in every copy of the record that may still arrive.
  if (console_.OutLost()) NoteOutputLost(r, "standard output could not be written");
  // Marked only when a log was requested, has failed or is not open, and the record's reason is
  // not already that same error.
  if (!o_.Log.empty() && !log_.Error().empty() && r.Reason != log_.Error() &&
      (!log_.IsOpen() || log_.Failed())) {
    NoteOutputLost(r, log_.Error());
  }
  const std::string json = ToJson(r);
  Publish(json);
  // The hook gets the record as one newline-ended line on standard input.
  if (hooks_) hooks_->Run(json + '\n', HookEnvironment(r));
  // The stored copy carries the run id, image and station filled in above.
  records_.push_back(r);
}

void RunHost::SayHookFailures() {
  if (!hooks_) return;
  for (const std::string& failure : hooks_->TakeFailures()) Say(failure);
}

int RunHost::End(int code) {
  if (hooks_) {
    // Waiting first makes the hook counts final and says their failures before the summary record.
    hooks_->Finish();
    SayHookFailures();
  }
  if (log_.IsOpen() && !log_.Drain()) {
    Say(log_.Error());
    if (code == exit_code::Done) code = exit_code::IoError;
  }
  if (begun_) {
    RunEnd end;
    end.RunId = context_.RunId;
    end.EndedMs = WallClockMs();
    end.Seconds = std::chrono::duration<double>(Steady::now() - startedAt_).count();
    end.ExitCode = code;
    // Example: update 1 attempt 1 Lost, attempt 2 Done: (1,1) is superseded, so Retried is 1,
    // Updates is 1 and only Done is counted in Results.
    for (const Record& r : records_) {
      if (Superseded(r)) {
        ++end.Retried;
        continue;
      }
      // Records without a device path (a bad file, no device) are counted in Results but not as
      // updates.
      if (r.Device) ++end.Updates;
      ++end.Results[ResultName(r.Outcome)];
    }
    if (hooks_) {
      end.HooksRun = hooks_->Runs();
      end.HooksFailed = hooks_->Failed();
      if (end.HooksFailed > 0) {
        Say("--on-record: " + std::to_string(end.HooksFailed) + " of " +
            std::to_string(end.HooksRun) + " runs of the command failed");
      }
    }
    Publish(RunEndJson(o_, end));
  }
  // Finished after the summary is published so the log also holds the end record.
  if (log_.IsOpen() && !log_.Finish()) {
    Say(log_.Error());
    if (code == exit_code::Done) code = exit_code::IoError;
  }
  return FinishHistory(code);
}

Record RunHost::Alone(Result result, const std::string& message,
                      std::optional<std::string> reason) {
  Record r;
  r.Outcome = result;
  r.Message = message;
  r.Reason = std::move(reason);
  r.EndedMs = WallClockMs();
  // Only a single run's NoDevice reports the image size and checksum; a load failure leaves them
  // unset.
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
        // The message is also handed to every run on that path, so the run can replay it.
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
  // The first device change is waited for at least 3 s, even when --wait is shorter.
  const auto firstChangeBy = std::max(deadline, now + kFirstChangeWait);
  for (;;) {
    if (Interrupted()) return false;
    // satisfied() is asked only after a change has arrived, so the device list has been filled at
    // least once.
    if (changes_ > 0 && satisfied()) return true;
    const auto until = changes_ > 0 ? deadline : firstChangeBy;
    const auto t = Steady::now();
    if (t >= until) return false;
    // Waits no longer than the time left, rounded up to whole milliseconds, and at most 100 ms, so
    // an interrupt is seen quickly.
    queue_.WaitAndDrain(std::min(std::chrono::ceil<std::chrono::milliseconds>(until - t), kSlice));
  }
}

void RunHost::Launch(const DeviceInfo& device, int number, std::unique_ptr<TraceWriter> trace,
                     std::string traceName, int attempt) {
  std::optional<Result> refusal;
  std::optional<std::string> why = WrongDevice(o_, device);
  if (why) {
    refusal = Result::WrongDevice;
  } else if ((why = AlreadyPassed(device))) {
    refusal = Result::AlreadyDone;
  }
  if (refusal) {
    // Refused before anything is sent: the trace, opened empty, is left as it is.
    Say((o_.Station() ? Printable(device.Path) + ": " : std::string()) + *why);
    Record r;
    r.Outcome = *refusal;
    r.Message = *why;
    r.Device = device.Path;
    if (!device.Serial.empty()) r.Serial = device.Serial;
    if (!device.Port.empty()) r.Port = device.Port;
    if (!device.Product.empty()) r.Product = device.Product;
    r.Update = number;
    r.Attempt = attempt;
    r.EndedMs = WallClockMs();
    if (refusal == Result::AlreadyDone) r.ImageSha256 = imageSha256_;
    if (trace) {
      trace->Finish();
      r.Trace = traceName;
    }
    // The refusal is emitted by FinishEnded on the loop's next pass, not here.
    refused_.push_back(std::move(r));
    return;
  }
  // Widest path seen so far, so every progress line's prefix lines up.
  prefixWidth_ = std::max(prefixWidth_, TextWidth(Printable(device.Path)));
  runs_.push_back(std::make_unique<DeviceRun>(context_, hub_->View(device.Path), device, number,
                                              std::move(trace), std::move(traceName), attempt));
  runs_.back()->Begin();
}

bool RunHost::Superseded(const Record& r) const {
  // A record without update number or attempt is never superseded.
  return r.Update && r.Attempt && superseded_.contains({*r.Update, *r.Attempt});
}

bool RunHost::RetryPending(const DeviceInfo& device) const {
  return std::any_of(retries_.begin(), retries_.end(),
                     [&](const Retry& r) { return SameDevice(r.Device, device); });
}

void RunHost::MaybeRetry(const DeviceRun& run, Record& r) {
  const int attempt = r.Attempt.value_or(1);
  // With Retry = 2, attempts 1 and 2 may queue another and attempt 3 never does, three attempts at
  // most.
  if (attempt > o_.Retry || !Retryable(r) || Interrupted()) return;
  Retry retry;
  retry.Device = run.Device();
  retry.Number = run.Number();
  retry.Attempt = attempt + 1;
  // Every attempt's trace is named after the first one's.
  if (attempt == 1) traceBases_[run.Number()] = run.TraceName();
  retry.TraceName = traceBases_[run.Number()];
  retry.Lost = r.Outcome == Result::Lost;
  retry.Since = Steady::now();
  // --wait bounds the wait for the device; without it 10 s is used.
  retry.Until =
      retry.Since + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(
                        o_.WaitSeconds > 0 ? o_.WaitSeconds : kRetryWaitSeconds));
  const std::string prefix = o_.Station() ? Printable(run.Path()) + ": " : "";
  if (!o_.Quiet) {
    Say(prefix + "trying again: attempt " + std::to_string(retry.Attempt) + " of " +
        std::to_string(o_.Retry + 1));
  }
  retries_.push_back(std::move(retry));
}

void RunHost::StartRetries() {
  if (retries_.empty()) return;
  const std::vector<DeviceInfo> attached = Attached();
  const auto now = Steady::now();
  for (std::size_t i = 0; i < retries_.size();) {
    Retry& retry = retries_[i];
    const auto back = std::find_if(attached.begin(), attached.end(), [&](const DeviceInfo& d) {
      // A device already running an update on that path does not count as back.
      return SameDevice(retry.Device, d) && !Running(d.Path);
    });
    if (back == attached.end()) retry.SeenGone = true;
    // Example: a Lost device still listed at each check becomes ready only once 1 s has passed
    // since the retry was queued; one check without it makes it ready at once.
    const bool ready =
        back != attached.end() && (!retry.Lost || retry.SeenGone || now - retry.Since >= kGoneWait);
    // Kept for a later pass; the index moves on only when the entry stays.
    if (!ready && now < retry.Until) {
      ++i;
      continue;
    }
    Retry taken = std::move(retry);
    // Erased without advancing i, so the next entry now sits at i.
    retries_.erase(retries_.begin() + static_cast<std::ptrdiff_t>(i));
    const std::string prefix = o_.Station() ? Printable(taken.Device.Path) + ": " : "";
    if (!ready) {
      Say(prefix + "the device did not come back in time; attempt " +
          std::to_string(taken.Attempt) + " was not made");
      continue;
    }
    std::unique_ptr<TraceWriter> trace;
    const std::string traceName = AttemptTraceName(taken.TraceName, taken.Attempt);
    if (!traceName.empty()) {
      try {
        trace = std::make_unique<TraceWriter>(traceName);
      } catch (const std::exception& e) {
        Say(prefix + e.what() + "; attempt " + std::to_string(taken.Attempt) + " was not made");
        continue;
      }
    }
    // The fresh listing gives the current path; the position is taken from the first attempt.
    DeviceInfo device = *back;
    device.Position = taken.Device.Position;
    // Marks the previous attempt, for example (3,1) when attempt 2 of update 3 starts, so only the
    // newest attempt counts.
    superseded_.emplace(taken.Number, taken.Attempt - 1);
    if (onRetryLaunch_) onRetryLaunch_(device);
    Launch(device, taken.Number, std::move(trace), traceName, taken.Attempt);
  }
}

bool RunHost::Running(const std::string& path) const {
  return std::any_of(runs_.begin(), runs_.end(),
                     [&](const auto& run) { return run->Path() == path; });
}

void RunHost::Changed(bool ending) {
  // Every change tells the sleep guard which runs have started.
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
  // Unforced redraws come at most every 100 ms.
  if (!force && now - drawnAt_ < kRedraw) return;
  drawnAt_ = now;
  const TerminalSize size = env_.Size ? env_.Size() : TerminalSize{};
  // Width 0 when no size is known or the column count is negative.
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
    // Example: 10 rows and 12 running lines gives 8 lines plus one summary line for the 4 hidden,
    // 9 lines in all.
    const std::size_t fit = static_cast<std::size_t>(size.Rows - 2);
    const std::size_t hidden = lines.size() - fit;
    lines.resize(fit);
    lines.push_back(ProgressSummaryLine(hidden, running, done_, failed_, width));
  }
  console_.Progress(std::move(lines), size.Columns);
}

void RunHost::FinishEnded(const std::function<void(const DeviceRun*, Record&)>& ended) {
  bool any = !refused_.empty();
  // Refusals have no run, so the ended callback gets nullptr; they count toward done or failed
  // like any other record.
  for (Record& r : std::exchange(refused_, {})) {
    if (ended) ended(nullptr, r);
    (ExitCodeOf(r) == exit_code::Done ? done_ : failed_)++;
    Emit(r);
  }
  // A run's Finish drains the queue while its reader stops, so others may end meanwhile.
  for (std::size_t i = 0; i < runs_.size();) {
    if (!runs_[i]->Ended()) {
      ++i;
      continue;
    }
    std::unique_ptr<DeviceRun> run = std::move(runs_[i]);
    awake_.Update(run.get(), false);
    // Removed before Finish so that, while it drains the queue, Running no longer reports this
    // path.
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i));
    Record r = run->Finish();
    // The retry is queued before the ended callback sees the record.
    MaybeRetry(*run, r);
    if (ended) ended(run.get(), r);
    run.reset();
    (ExitCodeOf(r) == exit_code::Done ? done_ : failed_)++;
    Emit(r);
    any = true;
    // The list may have changed during Finish, so the scan starts over.
    i = 0;
  }
  if (any) Redraw(true);
}

void RunHost::Loop(bool watching, const std::function<void()>& arrivals,
                   const std::function<void(const DeviceRun*, Record&)>& ended) {
  for (;;) {
    SayHookFailures();
    if (Interrupted()) {
      // Every run is told the signal, then the ended records are collected and pending retries
      // dropped with a message each.
      for (auto& run : runs_) run->Interrupt(Signal());
      FinishEnded(ended);
      for (const Retry& retry : retries_) {
        Say((o_.Station() ? Printable(retry.Device.Path) + ": " : std::string()) +
            "interrupted; attempt " + std::to_string(retry.Attempt) + " was not made");
      }
      retries_.clear();
      return;
    }
    if (arrivals && TakeRescan()) arrivals();
    FinishEnded(ended);
    StartRetries();
    // Without --watch the loop ends once no run and no retry is left.
    if (!watching && runs_.empty() && retries_.empty()) return;
    std::chrono::milliseconds wait = kSlice;
    for (auto& run : runs_) {
      const std::int64_t timer = run->MsUntilTimer();
      // A negative value means the run has no timer pending.
      if (timer >= 0) wait = std::min(wait, std::chrono::milliseconds(timer));
    }
    // A rescan already pending skips the wait, so new devices are handled on the next pass.
    if (!(arrivals && rescan_)) queue_.WaitAndDrain(wait);
    for (std::size_t i = 0; i < runs_.size(); ++i) runs_[i]->CheckTimers();
    Redraw(false);
  }
}

int RunHost::ExitCode(const std::vector<const Record*>& all) const {
  std::vector<const Record*> inOrder;
  for (const Record* r : all) {
    if (!Superseded(*r)) inOrder.push_back(r);
  }
  int code = exit_code::Done;
  bool decided = false;
  for (const Record* r : inOrder) {
    // An interrupted record decides the code wherever it stands in the order, for example [Error,
    // Interrupted] gives the interrupted code.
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
  // With no records, or only successes, the code stays Done.
  return code;
}

}  // namespace lumiset::cli
