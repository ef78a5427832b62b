#include "cli/flash.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include "cli/console.h"
#include "cli/device_hub.h"
#include "cli/device_run.h"
#include "cli/outcome.h"
#include "cli/progress.h"
#include "cli/trace.h"
#include "image/file_name.h"
#include "image/image_stream.h"
#include "image/image_summary.h"
#include "power/update_sleep_guard.h"
#include "sim/sim_device.h"
#include "update/texts.h"

namespace lumiset::cli {

namespace {

using Steady = std::chrono::steady_clock;

// The longest the main loop sleeps without looking at the interrupt flag.
constexpr std::chrono::milliseconds kSlice{100};
// A backend raises its first device change soon after Start; this long at most.
constexpr std::chrono::seconds kFirstChangeWait{3};
// The progress display is redrawn at most this often.
constexpr std::chrono::milliseconds kRedraw{100};
constexpr const char* kSupportedIds = "(USB vendor 0416, product 0277, FE02 or FE01)";

bool IsSupported(const HidAttributes& a) {
  return a.VendorID == kVendorId && VariantOfProductId(a.ProductID) >= 0;
}

std::string Hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
  return text;
}

struct DeviceInfo {
  std::string Path;
  HidAttributes Ids;
  HidCaps Caps;
  std::string Serial, Product, Port;
  int Position = 0;  // among the supported devices, as --list prints them
  // Tells a device that returned to the same path from the one that left it.
  const HidDevice* Identity = nullptr;
};

std::vector<DeviceInfo> SupportedDevices(HidController& hid) {
  std::vector<DeviceInfo> devices;
  hid.Enumerate([&](HidDevice& device, int) {
    const HidAttributes a = device.Attributes();
    if (IsSupported(a)) {
      devices.push_back({device.Path(), a, device.Caps(), device.SerialNumber(),
                         device.ProductString(), device.PortPath(),
                         static_cast<int>(devices.size()), &device});
    }
    return true;
  });
  return devices;
}

// The simulated or the system's devices.
struct Devices {
  std::unique_ptr<SimController> Sim;
  std::unique_ptr<HidController> System;
  HidController* Top = nullptr;

  Devices(const FlashOptions& o, const FlashEnv& env, MainThreadQueue& queue,
          std::function<void(const std::string& path, const std::string& message)> mismatch = {}) {
    if (!o.Simulate.empty()) {
      Sim = std::make_unique<SimController>(queue);
      // A replayed device that was sent something else than its recording says where.
      if (mismatch) Sim->SetReplayMismatchHandler(std::move(mismatch));
      for (const SimOptions& setup : o.Simulate) Sim->Attach(setup);
      Top = Sim.get();
    } else {
      System = env.SystemController(queue);
      Top = System.get();
    }
  }
};

struct FileProblem {
  const char* Refusal;
  std::string Reason;
};

// The image file's problems, in the words Start would refuse it with, and why.
std::optional<FileProblem> CheckImageFile(const std::string& path) {
  namespace fs = std::filesystem;
  if (!HasBinExtension(path)) {
    return FileProblem{text::FileFormatError,
                       "the image file's name must end in \".BIN\" (in any case): " + path};
  }
  std::error_code ec;
  const fs::path file = PathFromUtf8(path);
  const fs::file_status status = fs::status(file, ec);
  if (!fs::exists(status)) return FileProblem{text::FailedToLoad, "no such file: " + path};
  if (!fs::is_regular_file(status)) {
    return FileProblem{text::FailedToLoad, "not a regular file: " + path};
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return FileProblem{text::FailedToLoad, "cannot read " + path + ": " + std::strerror(errno)};
  }
  if (fs::file_size(file, ec) == 0 && !ec) {
    return FileProblem{text::FileNotCorrect, "the image file is empty: " + path};
  }
  return std::nullopt;
}

class Station {
 public:
  Station(const FlashOptions& options, const FlashEnv& env)
      : o_(options),
        env_(env),
        console_(env.Out, env.Err,
                 !options.Quiet && (options.Progress == ProgressMode::Always ||
                                    (options.Progress == ProgressMode::Auto && env.Terminal))),
        context_{o_, env_, console_, queue_, o_.Station(), [this](bool v) { Changed(v); }} {}

  int Run();

 private:
  void Say(const std::string& text) { console_.Err(env_.ProgramName + ": " + text); }
  // An outcome with no device run behind it (bad file, no device, no trace folder).
  int Alone(Result result, const std::string& message, std::optional<std::string> reason = {});
  bool Interrupted() const { return env_.Interrupt != nullptr && *env_.Interrupt != 0; }
  bool Matches(const DeviceInfo& d) const;
  bool WaitForDevices();
  std::vector<DeviceInfo> Chosen();
  void Launch(const DeviceInfo& device);
  void Loop();
  void FinishEnded();
  bool StillAttached(const HidDevice* identity);
  void Arrivals();
  void Changed(bool verdict);
  void Redraw(bool force);
  int Report();

  const FlashOptions& o_;
  const FlashEnv& env_;
  Console console_;
  MainThreadQueue queue_;
  RunContext context_;
  // No sleep while any update runs.
  UpdateSleepGuard awake_{MakeSystemSleepInhibitor(env_.ProgramName)};
  std::unique_ptr<Devices> devices_;
  std::unique_ptr<DeviceHub> hub_;
  std::unique_ptr<TraceWriter> singleTrace_;
  std::vector<std::unique_ptr<DeviceRun>> runs_;
  std::vector<std::pair<int, Summary>> ended_;  // position (watch: update number), summary
  // --watch: devices updated and not gone since, and the device of each run.
  std::set<const HidDevice*> updatedHere_;
  std::map<const DeviceRun*, const HidDevice*> runDevice_;
  int changes_ = 0;
  bool rescan_ = false;
  int launched_ = 0;
  Steady::time_point drawnAt_{};
};

int Station::Alone(Result result, const std::string& message, std::optional<std::string> reason) {
  Summary s;
  s.Outcome = result;
  s.Message = message;
  s.Reason = std::move(reason);
  if (result == Result::NoDevice && !o_.Station()) {
    // As a single run reports it: the image it would have written.
    ImageStream image;
    try {
      image.LoadFromFile(o_.Image);
      s.Bytes = image.Size();
      s.Checksum = ImageChecksumOf(image);
    } catch (const std::exception&) {
    }
  }
  if (o_.Json) console_.Out(ToJson(s));
  return ExitCodeOf(s);
}

bool Station::Matches(const DeviceInfo& d) const {
  if (!o_.Devices.empty() &&
      std::find(o_.Devices.begin(), o_.Devices.end(), d.Path) == o_.Devices.end()) {
    return false;
  }
  if (!o_.Serial.empty() && d.Serial != o_.Serial) return false;
  if (!o_.Port.empty() && d.Port != o_.Port) return false;
  return true;
}

std::vector<DeviceInfo> Station::Chosen() {
  std::vector<DeviceInfo> chosen;
  for (DeviceInfo& d : SupportedDevices(*devices_->Top)) {
    if (!Matches(d)) continue;
    chosen.push_back(std::move(d));
    if (!o_.Station()) break;  // the first, as the window's Connect takes it
  }
  return chosen;
}

// Waits for the controller's first device change, and up to --wait for what was asked: a
// device (several with --all: at least one), or every path given.
bool Station::WaitForDevices() {
  auto satisfied = [&] {
    const auto chosen = Chosen();
    if (o_.Devices.size() > 1) return chosen.size() == o_.Devices.size();
    return !chosen.empty();
  };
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

void Station::Launch(const DeviceInfo& device) {
  const int number = o_.Watch ? launched_ : device.Position;
  ++launched_;
  std::unique_ptr<TraceWriter> trace = std::move(singleTrace_);
  if (!trace && !o_.Trace.empty()) {
    const std::string file =
        Utf8FromPath(PathFromUtf8(o_.Trace) / (std::to_string(number) + ".trace"));
    try {
      trace = std::make_unique<TraceWriter>(file);
    } catch (const std::exception& e) {
      // This device's record cannot be kept: it is not written either.
      Say(device.Path + ": " + e.what());
      Summary s;
      s.Outcome = Result::IoError;
      s.Message = e.what();
      s.Device = device.Path;
      ended_.emplace_back(number, std::move(s));
      return;
    }
  }
  runs_.push_back(
      std::make_unique<DeviceRun>(context_, hub_->View(device.Path), number, std::move(trace)));
  runDevice_[runs_.back().get()] = device.Identity;
  runs_.back()->Begin();
}

void Station::Changed(bool verdict) {
  for (const auto& run : runs_) awake_.Update(run.get(), run->Started());
  if (!console_.ShowsProgress()) return;
  if (verdict && !o_.Station()) {
    // The bar as the verdict finds it stays on screen above it.
    Redraw(true);
    console_.EndProgress();
    return;
  }
  Redraw(false);
}

void Station::Redraw(bool force) {
  if (!console_.ShowsProgress()) return;
  const auto now = Steady::now();
  if (!force && now - drawnAt_ < kRedraw) return;
  drawnAt_ = now;
  std::vector<std::string> lines;
  for (const auto& run : runs_) {
    if (run->Started()) lines.push_back(ProgressLine(run->Figures(), env_.Columns));
  }
  console_.Progress(std::move(lines));
}

bool Station::StillAttached(const HidDevice* identity) {
  bool found = false;
  devices_->Top->Enumerate([&](HidDevice& device, int) {
    found = &device == identity;
    return !found;
  });
  return found;
}

void Station::FinishEnded() {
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
    const int number = run->Position();
    const HidDevice* device = runDevice_[run.get()];
    runDevice_.erase(run.get());
    Summary s = run->Finish();
    run.reset();
    if (o_.Watch) {
      if (StillAttached(device)) updatedHere_.insert(device);
      rescan_ = true;  // a device that came back to this path meanwhile is due now
      if (o_.Json) console_.Out(ToJson(s));
    }
    ended_.emplace_back(number, std::move(s));
    any = true;
    i = 0;
  }
  if (any) Redraw(true);
}

void Station::Arrivals() {
  const std::vector<DeviceInfo> attached = SupportedDevices(*devices_->Top);
  std::erase_if(updatedHere_, [&](const HidDevice* device) {
    return std::none_of(attached.begin(), attached.end(),
                        [&](const DeviceInfo& d) { return d.Identity == device; });
  });
  for (const DeviceInfo& d : attached) {
    if (!Matches(d) || updatedHere_.contains(d.Identity)) continue;
    // One run per path: a device back at the path of a running update waits for its end.
    if (std::any_of(runs_.begin(), runs_.end(),
                    [&](const auto& run) { return run->Path() == d.Path; })) {
      continue;
    }
    Launch(d);
  }
}

void Station::Loop() {
  for (;;) {
    if (Interrupted()) {
      for (auto& run : runs_) run->Interrupt(*env_.Interrupt);
      FinishEnded();
      if (o_.Watch && !o_.Quiet) {
        Say("stopped watching (signal " + std::to_string(*env_.Interrupt) + ")");
      }
      return;
    }
    if (o_.Watch && rescan_) {
      rescan_ = false;
      Arrivals();
    }
    FinishEnded();
    if (!o_.Watch && runs_.empty()) return;
    std::chrono::milliseconds wait = kSlice;
    for (auto& run : runs_) {
      const std::int64_t timer = run->MsUntilTimer();
      if (timer >= 0) wait = std::min(wait, std::chrono::milliseconds(timer));
    }
    if (!(o_.Watch && rescan_)) queue_.WaitAndDrain(wait);
    for (std::size_t i = 0; i < runs_.size(); ++i) runs_[i]->CheckTimers();
  }
}

int Station::Report() {
  std::stable_sort(ended_.begin(), ended_.end(),
                   [&](const auto& a, const auto& b) { return !o_.Watch && a.first < b.first; });
  if (o_.Station() && o_.Json && !o_.Watch) {
    for (const auto& [number, s] : ended_) console_.Out(ToJson(s));
  } else if (!o_.Station() && o_.Json) {
    for (const auto& [number, s] : ended_) console_.Out(ToJson(s));
  }
  if (o_.Station() && !o_.Json && !o_.Quiet && !ended_.empty()) {
    std::vector<std::array<std::string, 5>> rows{
        {"DEVICE", "VARIANT", "FLOW", "SECONDS", "VERDICT"}};
    for (const auto& [number, s] : ended_) {
      char seconds[32] = "-";
      if (s.Seconds) std::snprintf(seconds, sizeof seconds, "%.3f", *s.Seconds);
      rows.push_back({s.Device.value_or("-"), s.Variant ? std::to_string(*s.Variant) : "-",
                      s.Flow ? std::string(1, *s.Flow) : "-", seconds, s.Message});
    }
    std::array<std::size_t, 5> width{};
    for (const auto& row : rows) {
      for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    }
    for (const auto& row : rows) {
      std::string line;
      for (std::size_t c = 0; c < row.size(); ++c) {
        line += row[c];
        if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
      }
      console_.Out(line);
    }
  }
  // An update cut off by a signal decides; otherwise the first that did not end done.
  for (const auto& [number, s] : ended_) {
    if (s.Outcome == Result::Interrupted) return ExitCodeOf(s);
  }
  for (const auto& [number, s] : ended_) {
    if (ExitCodeOf(s) != exit_code::Done) return ExitCodeOf(s);
  }
  if (Interrupted() && ended_.empty() && !o_.Watch) {
    return exit_code::InterruptBase + *env_.Interrupt;
  }
  return exit_code::Done;
}

int Station::Run() {
  awake_.OnUnavailable = [this](const std::string& why) {
    if (o_.Verbose > 0 && !o_.Quiet) Say("cannot keep the system awake during the update: " + why);
  };
  if (const auto problem = CheckImageFile(o_.Image)) {
    console_.Err(problem->Refusal);
    Say(problem->Reason);
    return Alone(Result::Refused, problem->Refusal, problem->Reason);
  }
  // A record that cannot be kept stops the run before anything is sent.
  if (!o_.Trace.empty()) {
    if (o_.Station()) {
      std::error_code ec;
      std::filesystem::create_directories(PathFromUtf8(o_.Trace), ec);
      if (ec || !std::filesystem::is_directory(PathFromUtf8(o_.Trace))) {
        const std::string why = "cannot make the trace folder " + o_.Trace + ": " +
                                (ec ? ec.message() : "a file of that name is in the way");
        Say(why);
        return Alone(Result::IoError, why);
      }
    } else {
      try {
        singleTrace_ = std::make_unique<TraceWriter>(o_.Trace);
      } catch (const std::exception& e) {
        Say(e.what());
        return Alone(Result::IoError, e.what());
      }
    }
  }
  devices_ = std::make_unique<Devices>(
      o_, env_, queue_,
      [this](const std::string& path, const std::string& message) { Say(path + ": " + message); });
  hub_ = std::make_unique<DeviceHub>(*devices_->Top);
  hub_->SetChangeHandler([this] {
    ++changes_;
    rescan_ = true;
  });
  hub_->Start();

  if (o_.Watch) {
    Loop();
    return Report();
  }
  if (!WaitForDevices()) {
    if (Interrupted()) {
      const std::string why = "interrupted before the update started";
      Say(why + " (signal " + std::to_string(*env_.Interrupt) + ")");
      Summary s;
      s.Outcome = Result::Interrupted;
      s.Message = why;
      s.Signal = *env_.Interrupt;
      if (o_.Json) console_.Out(ToJson(s));
      return ExitCodeOf(s);
    }
    std::string why = "no supported device";
    if (o_.Devices.size() == 1) why += " at " + o_.Devices.front();
    if (!o_.Serial.empty()) why += " with serial number " + o_.Serial;
    if (!o_.Port.empty()) why += " on USB port " + o_.Port;
    if (o_.Devices.size() > 1) {
      std::string missing;
      const auto chosen = Chosen();
      for (const std::string& path : o_.Devices) {
        if (std::none_of(chosen.begin(), chosen.end(),
                         [&](const DeviceInfo& d) { return d.Path == path; })) {
          missing += (missing.empty() ? "" : ", ") + path;
        }
      }
      why = "no supported device at " + missing;
    }
    why += o_.WaitSeconds > 0 ? " appeared within the wait" : " is attached";
    why += std::string(" ") + kSupportedIds;
    if (o_.All) why = "--all: " + why;
    Say(why);
    return Alone(Result::NoDevice, why);
  }
  for (const DeviceInfo& d : Chosen()) Launch(d);
  Loop();
  return Report();
}

}  // namespace

int RunFlash(const FlashOptions& options, const FlashEnv& env) {
  Station station(options, env);
  return station.Run();
}

int ListDevices(const FlashOptions& options, const FlashEnv& env) {
  MainThreadQueue queue;
  Devices devices(options, env, queue);
  HidController& hid = *devices.Top;
  int changes = 0;
  hid.SetDeviceChangeHandler([&] { ++changes; });
  hid.Start();
  const auto now = Steady::now();
  const auto deadline = now + std::chrono::duration_cast<Steady::duration>(
                                  std::chrono::duration<double>(options.WaitSeconds));
  const auto firstChangeBy = std::max(deadline, now + kFirstChangeWait);
  for (;;) {
    if (env.Interrupt != nullptr && *env.Interrupt != 0) break;
    if (changes > 0 && !SupportedDevices(hid).empty()) break;
    const auto until = changes > 0 ? deadline : firstChangeBy;
    const auto t = Steady::now();
    if (t >= until) break;
    queue.WaitAndDrain(std::min(std::chrono::ceil<std::chrono::milliseconds>(until - t), kSlice));
  }
  hid.SetDeviceChangeHandler(nullptr);

  const std::vector<DeviceInfo> list = SupportedDevices(hid);
  if (options.Json) {
    std::string json = "[";
    for (const DeviceInfo& d : list) {
      if (json.size() > 1) json += ',';
      json += "{\"path\":";
      AppendJsonString(json, d.Path);
      json += ",\"vendor_id\":\"" + Hex4(d.Ids.VendorID) + "\",\"product_id\":\"" +
              Hex4(d.Ids.ProductID) +
              "\",\"variant\":" + std::to_string(VariantOfProductId(d.Ids.ProductID)) +
              ",\"serial\":";
      AppendJsonString(json, d.Serial);
      json += ",\"product\":";
      AppendJsonString(json, d.Product);
      json += ",\"port\":";
      AppendJsonString(json, d.Port);
      json += ",\"input_report_length\":" + std::to_string(d.Caps.InputReportByteLength) +
              ",\"output_report_length\":" + std::to_string(d.Caps.OutputReportByteLength) + "}";
    }
    json += "]";
    env.Out << json << '\n';
  } else {
    for (const DeviceInfo& d : list) {
      std::string line = d.Path + "  " + Hex4(d.Ids.VendorID) + ":" + Hex4(d.Ids.ProductID) +
                         "  variant " + std::to_string(VariantOfProductId(d.Ids.ProductID));
      if (!d.Serial.empty()) line += "  serial " + d.Serial;
      if (!d.Port.empty()) line += "  port " + d.Port;
      if (!d.Product.empty()) line += "  \"" + d.Product + "\"";
      env.Out << line << '\n';
    }
  }
  env.Out.flush();
  if (list.empty()) {
    env.Err << env.ProgramName << ": no supported device is attached " << kSupportedIds << '\n';
    return exit_code::NoDevice;
  }
  return exit_code::Done;
}

}  // namespace lumiset::cli
