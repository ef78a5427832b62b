// What one invocation of lumiset-flash is asked to do (its options) and what it runs in (its
// streams, clock, devices and signals). Every part of the run reads them; the run itself
// (flash.h) and the host of its updates (host.h) sit above them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/platform.h"
#include "link/hid.h"
#include "link/main_thread_queue.h"
#include "sim/sim_model.h"
#include "update/services.h"

namespace lumiset::cli {

enum class ProgressMode { Auto, Always, Never };

// --fixture PORT=SERIAL: the device on PORT must have a serial number SERIAL matches.
struct Fixture {
  std::string Port;
  std::string Serial;  // a pattern (cli/pattern.h)
};

struct FlashOptions {
  std::string Image;
  int Target = 0;                    // TargetSel's item: 0-3 "CH 1" to "CH 4", 4 "MCU"
  bool TargetGiven = false;          // -t was on the command line
  std::vector<SimOptions> Simulate;  // each one simulated device, sim:0, sim:1, ...
  std::string Trace;                 // a file; a folder of N.trace files when several devices run
  double WaitSeconds = 0;
  // Each names one device: paths as --list prints them, USB serial numbers, USB port paths.
  std::vector<std::string> Devices;
  std::vector<std::string> Serials;
  std::vector<std::string> Ports;
  std::vector<Fixture> Fixtures;
  std::string Log;             // --log: a file each record is appended to
  // The history: every record also goes into the station's file (empty: none), and from there
  // to a shared server when one is named.
  std::string HistoryFile;
  std::string HistoryServer;
  // A device whose serial already has "Process Done!!" with this image is not written again.
  bool SkipPassed = false;
  bool ReplaceTraces = false;  // a trace folder's old traces may be replaced
  bool All = false;
  bool Watch = false;
  bool List = false;
  bool Json = false;
  bool Quiet = false;
  int Verbose = 0;
  bool DryRun = false;
  bool StrictTarget = false;
  std::optional<double> AnswerTimeoutSeconds;
  // How long a linked variant 1 or 2 device may take to send its version report before Start
  // is pressed without it (0: Start at once, and the record's device_version may stay null).
  double VersionWaitSeconds = 0;
  ProgressMode Progress = ProgressMode::Auto;
  std::string StationName;  // every record's station: --station, or the host name
  std::string Operator;     // --operator; empty: none
  bool KeepGoing = false;   // named devices that are missing do not stop the others
  int Retry = 0;            // further attempts for an update that ended in a retryable way
  std::string OnRecord;     // a command run for each update's record
  double OnRecordTimeoutSeconds = 10;

  bool HasNames() const {
    return !Devices.empty() || !Serials.empty() || !Ports.empty() || !Fixtures.empty();
  }
  // Several devices, each line prefixed with its device: --all, --watch or more than one name.
  bool Station() const {
    return All || Watch || Devices.size() + Serials.size() + Ports.size() + Fixtures.size() > 1;
  }
};

struct FlashEnv {
  std::ostream& Out;
  std::ostream& Err;
  Clock& Time;
  // Standard error is a terminal, and its size now (nothing: unknown).
  bool Terminal = false;
  std::function<TerminalSize()> Size = nullptr;
  // The system's devices, when no simulated one is asked for.
  std::function<std::unique_ptr<HidController>(MainThreadQueue&)> SystemController;
  // Set by a signal handler to the signal's number; the run ends cleanly when it is set.
  const std::atomic<int>* Interrupt = nullptr;
  std::string ProgramName = "lumiset-flash";
};

}  // namespace lumiset::cli
