// lumiset-flash's run: the window's own sequence, headless. It chooses the image through the
// "..." button, waits for the first supported device, sets the target, connects, presses Start
// and runs the main loop until the flow's verdict, then disconnects. Everything the window
// would show in a box is printed instead; the texts decide the exit code.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "link/hid.h"
#include "link/main_thread_queue.h"
#include "sim/sim_model.h"
#include "update/services.h"

namespace lumiset::cli {

struct FlashOptions {
  std::string Image;
  int Target = 0;  // TargetSel's item: 0-3 "CH 1" to "CH 4", 4 "MCU"
  std::optional<SimOptions> Simulate;
  std::string Trace;
  double WaitSeconds = 0;
  std::string Device;  // a path as --list prints it; empty: the first supported device
  bool List = false;
  bool Json = false;
  bool Verbose = false;
};

struct FlashEnv {
  std::ostream& Out;
  std::ostream& Err;
  Clock& Time;
  // Standard output is a terminal: show a progress line.
  bool Progress = false;
  // The system's devices, when no simulated one is asked for.
  std::function<std::unique_ptr<HidController>(MainThreadQueue&)> SystemController;
  // Set by a signal handler to the signal's number; the run ends cleanly when it is set.
  const volatile std::sig_atomic_t* Interrupt = nullptr;
  std::string ProgramName = "lumiset-flash";
};

// Runs one update; returns the exit code.
int RunFlash(const FlashOptions& options, const FlashEnv& env);
// --list: prints one line per attached supported device; returns the exit code.
int ListDevices(const FlashOptions& options, const FlashEnv& env);

}  // namespace lumiset::cli
