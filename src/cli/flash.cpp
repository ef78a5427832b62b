// The one-device run, and what every run checks before it touches a device: the image file,
// and that nothing it will write can destroy an image.
#include "cli/flash.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli/host.h"
#include "cli/same_file.h"
#include "cli/station.h"
#include "image/file_name.h"
#include "update/texts.h"

namespace lumiset::cli {

namespace {

namespace fs = std::filesystem;

struct FileProblem {
  const char* Refusal;
  std::string Reason;
};

// The image file's problems, in the words Start would refuse it with, and why.
std::optional<FileProblem> CheckImageFile(const std::string& path) {
  const std::string shown = Printable(path);
  if (!HasBinExtension(path)) {
    return FileProblem{text::FileFormatError,
                       "the image file's name must end in \".BIN\" (in any case): " + shown};
  }
  std::error_code ec;
  const fs::path file = PathFromUtf8(path);
  const fs::file_status status = fs::status(file, ec);
  if (!fs::exists(status)) return FileProblem{text::FailedToLoad, "no such file: " + shown};
  if (!fs::is_regular_file(status)) {
    return FileProblem{text::FailedToLoad, "not a regular file: " + shown};
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return FileProblem{text::FailedToLoad, "cannot read " + shown + ": " + std::strerror(errno)};
  }
  if (fs::file_size(file, ec) == 0 && !ec) {
    return FileProblem{text::FileNotCorrect, "the image file is empty: " + shown};
  }
  return std::nullopt;
}


// Why a file the run would write (a trace, the log, the history) must not be written: it is the
// image (also through a link), another firmware image, or the other file written.
std::optional<std::string> WrittenFileProblem(const char* option, const std::string& name,
                                              const FlashOptions& o) {
  const std::string shown = Printable(name);
  if (SameFile(name, o.Image)) {
    return std::string(option) + " names the image file " + shown + "; it would be overwritten";
  }
  for (const SimOptions& sim : o.Simulate) {
    if (!sim.ReplayFile.empty() && SameFile(name, sim.ReplayFile)) {
      return std::string(option) + " names " + shown +
             ", the recording a simulated device replays; it would be overwritten";
    }
  }
  std::error_code ec;
  if (fs::exists(PathFromUtf8(name), ec)) {
    const fs::path resolved = fs::canonical(PathFromUtf8(name), ec);
    if (HasBinExtension(name) || (!ec && HasBinExtension(Utf8FromPath(resolved)))) {
      return std::string(option) + " names " + shown +
             ", a firmware image (.BIN); it would be overwritten";
    }
  }
  return std::nullopt;
}

// The log's own problems: the log is not written at all when it has one.
std::optional<std::string> LogFileProblem(const FlashOptions& o) {
  if (o.Log.empty()) return std::nullopt;
  if (auto problem = WrittenFileProblem("--log", o.Log, o)) return problem;
  if (!o.Trace.empty() && SameFile(o.Trace, o.Log)) {
    return "--trace and --log name the same file " + Printable(o.Log);
  }
  return std::nullopt;
}

// The history file's problems: it is none of the files the run reads or otherwise writes.
std::optional<std::string> HistoryFileProblem(const FlashOptions& o) {
  if (o.HistoryFile.empty()) return std::nullopt;
  if (auto problem = WrittenFileProblem("--history", o.HistoryFile, o)) return problem;
  for (const std::string* other : {&o.Trace, &o.Log}) {
    if (!other->empty() && SameFile(*other, o.HistoryFile)) {
      return "--history names " + Printable(o.HistoryFile) + ", a file the run also writes";
    }
  }
  return std::nullopt;
}

int RunOne(RunHost& host) {
  const FlashOptions& o = host.Options();
  // The trace is opened before any device is touched: a record that cannot be kept stops the
  // run before anything is sent.
  std::unique_ptr<TraceWriter> trace;
  if (!o.Trace.empty()) {
    try {
      trace = std::make_unique<TraceWriter>(o.Trace);
    } catch (const std::exception& e) {
      // An open that a signal cut short is the signal's ending, not a lost trace.
      if (host.Interrupted()) return ExitCodeOf(host.InterruptedBeforeStart());
      host.Say(e.what());
      return ExitCodeOf(host.Alone(Result::IoError, e.what()));
    }
  }
  host.StartDevices();
  Choice choice;
  const bool found = host.WaitForDevices([&] {
    choice = ChooseDevices(o, host.Attached());
    return !choice.Devices.empty() || !choice.Ambiguous.empty();
  });
  if (!choice.Ambiguous.empty()) {
    host.Say(choice.Ambiguous + "; name the device by its path (-d) or its port (--port)");
    return ExitCodeOf(host.Alone(Result::Usage, choice.Ambiguous));
  }
  if (!found) {
    if (host.Interrupted()) return ExitCodeOf(host.InterruptedBeforeStart());
    std::string why = "no supported device";
    if (!choice.Missing.empty()) why += " " + choice.Missing.front();
    why += o.WaitSeconds > 0 ? " appeared within the wait" : " is attached";
    why += std::string(" ") + kSupportedIds;
    host.Say(why);
    return ExitCodeOf(host.Alone(Result::NoDevice, why));
  }
  const DeviceInfo& device = choice.Devices.front();
  host.Begin(choice.Devices);
  host.Launch(device, device.Position, std::move(trace), o.Trace);
  host.Loop(false, nullptr, nullptr);
  std::vector<const Record*> records;
  for (const Record& r : host.Records()) records.push_back(&r);
  return host.ExitCode(records);
}

int Run(RunHost& host, const FlashOptions& options) {
  if (const auto problem = LogFileProblem(options)) {
    host.Say(*problem);
    return ExitCodeOf(host.Alone(Result::Usage, *problem));
  }
  // From here on every record reaches the log when it can be opened.
  const bool logOpen = host.OpenLog();
  if (!options.Trace.empty()) {
    if (const auto problem = WrittenFileProblem("--trace", options.Trace, options)) {
      host.Say(*problem);
      return ExitCodeOf(host.Alone(Result::Usage, *problem));
    }
  }
  if (const auto problem = HistoryFileProblem(options)) {
    host.Say(*problem);
    return ExitCodeOf(host.Alone(Result::Usage, *problem));
  }
  // Only once it is known not to be a file the run reads or writes otherwise.
  host.OpenHistory();
  if (const auto problem = CheckImageFile(options.Image)) {
    host.Screen().Err(problem->Refusal);
    host.Say(problem->Reason);
    // The refusal keeps its code; without a log its record says the log is missing it.
    return ExitCodeOf(host.Alone(Result::Refused, problem->Refusal, problem->Reason));
  }
  if (!logOpen) {
    return ExitCodeOf(host.Alone(
        Result::IoError, "cannot write the log file " + Printable(options.Log), host.LogError()));
  }
  host.PreparePassed();
  return options.Station() ? RunStation(host) : RunOne(host);
}

}  // namespace

int RunFlash(const FlashOptions& options, const FlashEnv& env) {
  RunHost host(options, env);
  return host.End(Run(host, options));
}

}  // namespace lumiset::cli
