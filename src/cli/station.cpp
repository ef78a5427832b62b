/*
 * Runs several device updates in one session: it prepares the trace folder, starts the host's
 * devices, then either watches for arrivals until stopped (--watch) or chooses the named devices
 * once, launches one update per device and waits in the host's loop. Every finished update lands
 * in ended_ with its number, whether the host reports it through the end callback or it is made
 * here for a missing device or an unopenable trace. The table and the exit code are both drawn
 * from ended_. PrepareTraceFolder must come before any Launch, because Launch writes numbered
 * trace files into that folder.
 */
#include "cli/station.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "image/file_name.h"

namespace lumiset::cli {

namespace {

namespace fs = std::filesystem;

class Station {
 public:
  explicit Station(RunHost& host) : host_(host), o_(host.Options()) {}
  int Run();

 private:
  // The trace folder: made when missing; one that holds traces of an earlier run is refused,
  // or emptied of them with --replace-traces. Nothing when it is ready, else the exit code.
  std::optional<int> PrepareTraceFolder();
  // Starts update number `number`; with a trace folder its trace goes to <number>.trace, and when
  // that file cannot be opened the device gets an IoError record instead of an update.
  void Launch(const DeviceInfo& device, int number);
  void Arrivals();
  // Compares device objects by address, so a device at the same path but enumerated as a new
  // object does not count.
  bool StillAttached(const HidDevice* identity);
  void Table();
  // Reports that the wanted devices are absent and returns the exit code; an interrupt before
  // start is answered first.
  int NoDevice(const Choice& choice);
  // --keep-going: a record for each named device that is missing.
  void Missing(const Choice& choice);
  // Devices that share a serial number: said, and noted in their records.
  void WarnSharedSerials(const std::vector<DeviceInfo>& devices);

  RunHost& host_;
  const FlashOptions& o_;
  // Counts Launch calls; in --watch the count before each launch is the update's number, so
  // numbers there run 0, 1, 2 and so on.
  int launched_ = 0;
  // --watch: devices updated and not gone since.
  std::set<const HidDevice*> updatedHere_;
  // The records of the updates and their numbers, for the table and the exit code.
  std::vector<std::pair<int, Record>> ended_;
  // Filled by WarnSharedSerials and copied into each ended record whose Device path matches.
  std::map<std::string, std::string> warnings_;  // by device path
};

// Also the number for records without Update, so stable_sort puts them after every launched
// device.
constexpr int kNoNumber = 1 << 30;  // sorts a missing device's record after the others

void Station::WarnSharedSerials(const std::vector<DeviceInfo>& devices) {
  // Each shared serial is both printed now and kept, so the warning also reaches the device's
  // final record.
  for (const auto& [path, warning] : SharedSerials(devices)) {
    host_.Say(Printable(path) + ": " + warning);
    warnings_[path] = warning;
  }
}

void Station::Missing(const Choice& choice) {
  // field tells whether the name was given as a path, serial or port; e.g. a missing serial S
  // gives "no supported device with serial number S is attached".
  for (const auto& [field, name] : choice.MissingNames) {
    Record r;
    r.Outcome = Result::NoDevice;
    std::string what = field == &DeviceInfo::Path     ? "at "
                       : field == &DeviceInfo::Serial ? "with serial number "
                                                      : "on USB port ";
    r.Message = "no supported device " + what + Printable(name) +
                (o_.WaitSeconds > 0 ? " appeared within the wait" : " is attached");
    if (field == &DeviceInfo::Serial) r.Serial = name;
    if (field == &DeviceInfo::Port) r.Port = name;
    r.EndedMs = WallClockMs();
    host_.Say(r.Message);
    host_.Emit(r);
    // No update ran for this name, so its record is added here directly rather than through the
    // end callback.
    ended_.emplace_back(kNoNumber, std::move(r));
  }
}

std::optional<int> Station::PrepareTraceFolder() {
  if (o_.Trace.empty()) return std::nullopt;
  const fs::path folder = PathFromUtf8(o_.Trace);
  std::error_code ec;
  fs::create_directories(folder, ec);
  // is_directory also catches a path that exists but is not a folder, whatever create_directories
  // reported.
  if (ec || !fs::is_directory(folder)) {
    const std::string why = "cannot make the trace folder " + Printable(o_.Trace) + ": " +
                            (ec ? ec.message() : "a file of that name is in the way");
    host_.Say(why);
    return ExitCodeOf(host_.Alone(Result::IoError, why));
  }
  std::vector<fs::path> old;
  // Only files ending in .trace count as an earlier run's; other files are left alone. A folder
  // that cannot be listed yields no entries.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".trace") old.push_back(entry.path());
  }
  if (old.empty()) return std::nullopt;
  // Sorted so the refusal always names the same first file.
  std::sort(old.begin(), old.end());
  if (!o_.ReplaceTraces) {
    const std::string why = "the trace folder " + Printable(o_.Trace) +
                            " holds traces of an earlier run (" +
                            Printable(Utf8FromPath(old.front().filename())) +
                            "); choose another folder, or --replace-traces to replace them";
    host_.Say(why);
    return ExitCodeOf(host_.Alone(Result::Usage, why));
  }
  // The first removal that fails stops the run; files removed before it stay removed.
  for (const fs::path& file : old) {
    if (!fs::remove(file, ec) || ec) {
      const std::string why =
          "cannot remove the old trace " + Printable(Utf8FromPath(file)) + ": " + ec.message();
      host_.Say(why);
      return ExitCodeOf(host_.Alone(Result::IoError, why));
    }
  }
  return std::nullopt;
}

void Station::Launch(const DeviceInfo& device, int number) {
  // Counted even when the trace cannot be opened, so no later --watch update reuses this number.
  ++launched_;
  std::unique_ptr<TraceWriter> trace;
  std::string traceName;
  if (!o_.Trace.empty()) {
    // e.g. number 3 with trace folder t gives t/3.trace.
    traceName = Utf8FromPath(PathFromUtf8(o_.Trace) / (std::to_string(number) + ".trace"));
    try {
      trace = std::make_unique<TraceWriter>(traceName);
    } catch (const std::exception& e) {
      // This device's record cannot be kept: it is not written either.
      host_.Say(Printable(device.Path) + ": " + e.what());
      Record r;
      r.Outcome = Result::IoError;
      r.Message = e.what();
      r.Device = device.Path;
      r.Update = number;
      r.Attempt = 1;
      r.EndedMs = WallClockMs();
      host_.Emit(r);
      ended_.emplace_back(number, std::move(r));
      return;
    }
  }
  host_.Launch(device, number, std::move(trace), traceName);
}

bool Station::StillAttached(const HidDevice* identity) {
  bool found = false;
  host_.Devices().Enumerate([&](HidDevice& device, int) {
    // Returning false stops the enumeration at the first match.
    found = &device == identity;
    return !found;
  });
  return found;
}

void Station::Arrivals() {
  const std::vector<DeviceInfo> attached = host_.Attached();
  // Devices no longer attached are forgotten, so one that comes back is updated again.
  std::erase_if(updatedHere_, [&](const HidDevice* device) {
    return std::none_of(attached.begin(), attached.end(),
                        [&](const DeviceInfo& d) { return d.Identity == device; });
  });
  for (const DeviceInfo& d : attached) {
    if (!Named(o_, d) || updatedHere_.contains(d.Identity)) continue;
    // One run per path: a device back at the path of a running update waits for its end.
    if (host_.Running(d.Path)) continue;
    // A retry that waits for it takes it.
    if (host_.RetryPending(d)) continue;
    // Marked before Launch; a device whose trace could not be opened stays marked and is not tried
    // again until it leaves.
    updatedHere_.insert(d.Identity);
    Launch(d, launched_);
  }
}

void Station::Table() {
  if (o_.Quiet || ended_.empty()) return;
  // The attempt's column only where attempts can be more than one.
  const bool attempts = o_.Retry > 0;
  std::vector<std::vector<std::string>> rows{
      {"DEVICE", "SERIAL", "PORT", "VARIANT", "FLOW", "SECONDS", "VERDICT"}};
  // TRY goes in at index 5, before SECONDS, in the header here and in each row below.
  if (attempts) rows[0].insert(rows[0].begin() + 5, "TRY");
  std::map<std::string, int> totals;
  int final = 0;
  for (const auto& [number, r] : ended_) {
    char seconds[32] = "-";
    // e.g. 1.5 gives "1.500"; a record without seconds shows "-".
    if (r.Seconds) std::snprintf(seconds, sizeof seconds, "%.3f", *r.Seconds);
    const auto text = [](const std::optional<std::string>& s) {
      return s ? Printable(*s) : std::string("-");
    };
    rows.push_back({text(r.Device), text(r.Serial), text(r.Port),
                    r.Variant ? std::to_string(*r.Variant) : "-",
                    r.Flow ? std::string(1, *r.Flow) : "-", seconds, r.Message});
    if (attempts) {
      rows.back().insert(rows.back().begin() + 5, r.Attempt ? std::to_string(*r.Attempt) : "-");
    }
    // Superseded records are shown but left out of the totals, so ended_.size() minus final counts
    // them.
    if (!host_.Superseded(r)) {
      ++totals[ResultName(r.Outcome)];
      ++final;
    }
  }
  std::vector<std::size_t> width(rows[0].size());
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      // Measured with TextWidth, not byte size, so columns align by displayed width.
      width[c] = std::max(width[c], TextWidth(row[c]));
    }
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Two spaces past the widest cell of each column; the last column is not padded.
      if (c + 1 < row.size()) line += std::string(width[c] - TextWidth(row[c]) + 2, ' ');
    }
    host_.Screen().Human(line);
  }
  // done first, then the others by name.
  std::string sum = std::to_string(final) + (final == 1 ? " update: " : " updates: ");
  sum += std::to_string(totals["done"]) + " done";
  for (const auto& [name, count] : totals) {
    if (name != "done" && count > 0) sum += ", " + std::to_string(count) + " " + name;
  }
  const int retried = static_cast<int>(ended_.size()) - final;  // attempts that were followed
  if (retried > 0) sum += " (" + std::to_string(retried) + " tried again)";
  host_.Screen().Human(sum);
}

int Station::NoDevice(const Choice& choice) {
  if (host_.Interrupted()) return ExitCodeOf(host_.InterruptedBeforeStart());
  std::string why = "no supported device";
  // e.g. Missing {"A", "B"} gives "no supported device A, B is attached", followed by the
  // supported ids.
  for (std::size_t i = 0; i < choice.Missing.size(); ++i) {
    why += (i == 0 ? " " : ", ") + choice.Missing[i];
  }
  why += o_.WaitSeconds > 0 ? " appeared within the wait" : " is attached";
  why += std::string(" ") + kSupportedIds;
  if (o_.All) why = "--all: " + why;
  host_.Say(why);
  return ExitCodeOf(host_.Alone(Result::NoDevice, why));
}

int Station::Run() {
  if (const auto stop = PrepareTraceFolder()) return *stop;
  host_.StartDevices();
  // Called by the host loop for each finished update; a null run skips the attachment check.
  const auto ended = [this](const DeviceRun* run, Record& r) {
    // In --watch a device that is gone is forgotten so it is updated on return; one still attached
    // stays marked and is not updated twice.
    if (run != nullptr && o_.Watch && !StillAttached(run->Device().Identity)) {
      updatedHere_.erase(run->Device().Identity);
    }
    // A device that came back to this path meanwhile is due now.
    if (o_.Watch) host_.Rescan();
    if (r.Device) {
      if (const auto w = warnings_.find(*r.Device); w != warnings_.end()) r.Warning = w->second;
    }
    ended_.emplace_back(r.Update.value_or(kNoNumber), r);
  };
  // Retries that the host launches mark their device too, so Arrivals does not start a second
  // update on it.
  host_.OnRetryLaunch([this](const DeviceInfo& d) { updatedHere_.insert(d.Identity); });

  if (o_.Watch) {
    host_.Begin(host_.Attached());
    host_.Loop(
        true, [this] { Arrivals(); }, ended);
    if (!o_.Quiet) host_.Say("stopped watching (signal " + std::to_string(host_.Signal()) + ")");
  } else {
    Choice choice;
    // choice keeps the predicate's last evaluation, which everything after the wait reads.
    const bool found = host_.WaitForDevices([&] {
      choice = ChooseDevices(o_, host_.Attached());
      if (!choice.Ambiguous.empty()) return true;
      // Every device named, or (--all) at least one.
      return o_.HasNames() ? choice.Missing.empty() : !choice.Devices.empty();
    });
    if (!choice.Ambiguous.empty()) {
      host_.Say(choice.Ambiguous + "; name the device by its path (-d) or its port (--port)");
      return ExitCodeOf(host_.Alone(Result::Usage, choice.Ambiguous));
    }
    // A partial find carries on only with --keep-going, named devices and no interrupt; otherwise,
    // including --all with nothing found, the run ends as no device.
    if (!found && !(o_.KeepGoing && o_.HasNames() && !host_.Interrupted())) {
      return NoDevice(choice);
    }
    host_.Begin(choice.Devices);
    if (o_.All) WarnSharedSerials(choice.Devices);
    if (!found) Missing(choice);
    // Numbered by d.Position, which sets both the trace file names and the table order.
    for (const DeviceInfo& d : choice.Devices) Launch(d, d.Position);
    host_.Loop(false, nullptr, ended);
    // The table in --list order; --watch keeps the order the updates ended in.
    std::stable_sort(ended_.begin(), ended_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  Table();
  std::vector<const Record*> inOrder;
  for (const auto& [number, r] : ended_) inOrder.push_back(&r);
  // Only outside --watch: nothing ended and interrupted exits with InterruptBase plus the signal
  // number.
  if (inOrder.empty() && host_.Interrupted() && !o_.Watch) {
    return exit_code::InterruptBase + host_.Signal();
  }
  return host_.ExitCode(inOrder);
}

}  // namespace

int RunStation(RunHost& host) {
  Station station(host);
  return station.Run();
}

}  // namespace lumiset::cli
