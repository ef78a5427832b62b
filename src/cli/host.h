// What one invocation of lumiset-flash shares, however many devices it updates: the console,
// the main thread's queue and loop, the devices and their hub, the sleep lock, the run id, and
// where records go (the JSON on standard output, the log). The one-device run (flash.cpp) and
// the station (station.cpp) both drive their updates through it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/device_hub.h"
#include "cli/device_list.h"
#include "cli/device_run.h"
#include "cli/hook_runner.h"
#include "cli/log_writer.h"
#include "cli/options.h"
#include "cli/outcome.h"
#include "cli/platform.h"
#include "cli/trace.h"
#include "history/sink.h"
#include "power/update_sleep_guard.h"

namespace lumiset::cli {

class RunHost {
 public:
  using Steady = std::chrono::steady_clock;

  RunHost(const FlashOptions& options, const FlashEnv& env);
  ~RunHost();

  const FlashOptions& Options() const { return o_; }
  Console& Screen() { return console_; }
  // The program's own message on standard error.
  void Say(const std::string& text);
  bool Interrupted() const { return env_.Interrupt != nullptr && *env_.Interrupt != 0; }
  int Signal() const { return env_.Interrupt != nullptr ? env_.Interrupt->load() : 0; }

  // --log: opened before any device is touched; false (and said) when it cannot be.
  bool OpenLog();
  // From here on every record also goes into the history (when one is kept).
  void OpenHistory();
  // --skip-passed: the image's digest, and what a shared server knows, before any update.
  void PreparePassed();
  // The run's start record, once, before any device is touched (on disk, with --log, before
  // this returns): the devices the run takes, as far as it knows them.
  void Begin(const std::vector<DeviceInfo>& devices);
  // A record is complete: JSON on standard output with --json, a line in the log, the
  // --on-record command. Begins the run first if nothing did.
  // Why the log could not be opened or written, in the system's words.
  std::string LogError() const { return log_.Error(); }
  void Emit(Record& record);
  // The run ends with code: the hooks are waited for, the summary record written, the log
  // put on disk, the history waited for. Returns the exit code, 74 when the log or the history
  // is incomplete, 75 when a shared history server does not have every record yet.
  int End(int code);
  // Every line the run's records make goes out here, and only here.
  void Publish(const std::string& json);
  // An outcome with no device run behind it (bad file, no device, no trace folder); emitted.
  Record Alone(Result result, const std::string& message, std::optional<std::string> reason = {});
  // A signal came before any update started: said, emitted and returned.
  Record InterruptedBeforeStart();

  // Makes the devices and starts the hub; a change sets the rescan flag.
  void StartDevices();
  HidController& Devices() { return *devices_->Top; }
  std::vector<DeviceInfo> Attached() { return SupportedDevices(*devices_->Top); }
  // Waits for the backend's first device change, then up to --wait until satisfied() holds.
  bool WaitForDevices(const std::function<bool()>& satisfied);
  bool TakeRescan() { return std::exchange(rescan_, false); }
  void Rescan() { rescan_ = true; }

  // Starts an update of device, or (a device its fixture does not expect) emits its refusal.
  void Launch(const DeviceInfo& device, int number, std::unique_ptr<TraceWriter> trace,
              std::string traceName, int attempt = 1);
  bool Running(const std::string& path) const;
  // A retry waits for this device (--watch leaves it to the retry).
  bool RetryPending(const DeviceInfo& device) const;
  // Runs when a retry starts an update of device.
  void OnRetryLaunch(std::function<void(const DeviceInfo&)> fn) { onRetryLaunch_ = std::move(fn); }
  // Runs the updates until none is left (watching: until a signal). arrivals runs when a
  // device change may have brought one; ended gets each update's record as its run closes
  // (the run, or nothing for a device refused before its run began), before it is emitted.
  void Loop(bool watching, const std::function<void()>& arrivals,
            const std::function<void(const DeviceRun*, Record&)>& ended);

  // The records emitted so far, in the order the updates ended.
  const std::vector<Record>& Records() const { return records_; }
  // The exit code of the run: 128+N when a signal cut an update off, else the code of the
  // first record (in the order given) that is not success, else 0. An attempt that another
  // followed does not count.
  int ExitCode(const std::vector<const Record*>& inOrder) const;
  // Another attempt of this record's update was made: the later one counts.
  bool Superseded(const Record& r) const;

 private:
  struct Retry {
    DeviceInfo Device;
    int Number = 0;
    int Attempt = 0;
    std::string TraceName;
    bool Lost = false;  // the device went away: it has to be seen gone (or 1 s pass) first
    bool SeenGone = false;
    Steady::time_point Since, Until;
  };
  // Waits for the history; says what it misses and makes a success 74 or 75 for it.
  int FinishHistory(int code);
  // Why a device is not updated again (--skip-passed); nothing when it may be.
  std::optional<std::string> AlreadyPassed(const DeviceInfo& device);
  void FinishEnded(const std::function<void(const DeviceRun*, Record&)>& ended);
  // Queues another attempt when the record's ending allows one; marks the record.
  void MaybeRetry(const DeviceRun& run, Record& r);
  void StartRetries();
  void SayHookFailures();
  std::string StartJson(const std::vector<DeviceInfo>& devices);
  void Changed(bool ending);
  void Redraw(bool force);

  const FlashOptions& o_;
  const FlashEnv& env_;
  Console console_;
  MainThreadQueue queue_;
  RunContext context_;
  // No sleep while any update runs.
  UpdateSleepGuard awake_;
  std::unique_ptr<DeviceSource> devices_;
  std::unique_ptr<DeviceHub> hub_;
  std::vector<std::unique_ptr<DeviceRun>> runs_;
  std::vector<Record> records_;
  LogWriter log_;
  std::unique_ptr<history::Sink> history_;
  bool historyFinished_ = false;
  std::string imageSha256_;
  std::set<std::string> passedOnServer_;
  std::unique_ptr<HookRunner> hooks_;
  bool begun_ = false;
  std::int64_t startedMs_ = 0;
  Steady::time_point startedAt_;
  std::vector<Retry> retries_;
  std::function<void(const DeviceInfo&)> onRetryLaunch_;
  // Devices refused before their run began, for the loop to pass on.
  std::vector<Record> refused_;
  std::map<int, std::string> traceBases_;
  std::set<std::pair<int, int>> superseded_;  // (update, attempt) that a later attempt followed  //
                                              // the first attempt's trace, by update number
  int changes_ = 0;
  bool rescan_ = false;
  std::size_t prefixWidth_ = 0;
  std::size_t done_ = 0, failed_ = 0;
  Steady::time_point drawnAt_{};
};

}  // namespace lumiset::cli
