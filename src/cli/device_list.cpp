/*
 * Finds the attached devices of the supported vendor and product ids, from the simulator or the
 * system backend. It lists them for --list as JSON or text, and resolves the command line's names
 * to them. SupportedDevices fixes each device's Position. ChooseDevices, Named, FixtureOf and
 * WrongDevice then match paths, serials, ports and fixtures against those records.
 */
#include "cli/device_list.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "cli/outcome.h"
#include "cli/pattern.h"
#include "cli/platform.h"
#include "image/image_summary.h"

namespace lumiset::cli {

namespace {

using Steady = std::chrono::steady_clock;

// A backend raises its first device change soon after Start; this long at most.
constexpr std::chrono::seconds kFirstChangeWait{3};
// The most the list wait sleeps at once, so an interrupt is noticed within about this long.
constexpr std::chrono::milliseconds kSlice{100};

bool IsSupported(const HidAttributes& a) {
  return a.VendorID == kVendorId && VariantOfProductId(a.ProductID) >= 0;
}

template <typename T>
bool Contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

std::string Hex4(std::uint16_t value) {
  char text[8];
  // Four uppercase hex digits, zero-padded: 0x416 gives "0416".
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
  return text;
}

std::vector<DeviceInfo> SupportedDevices(HidController& hid) {
  std::vector<DeviceInfo> devices;
  hid.Enumerate([&](HidDevice& device, int) {
    const HidAttributes a = device.Attributes();
    if (IsSupported(a)) {
      // Position is the count before this push: 0 for the first supported device, 1 for the next,
      // skipping unsupported ones.
      devices.push_back({device.Path(), a, device.Caps(), device.SerialNumber(),
                         device.ProductString(), device.PortPath(),
                         static_cast<int>(devices.size()), &device});
    }
    return true;
  });
  return devices;
}

DeviceSource::DeviceSource(
    const FlashOptions& o, const FlashEnv& env, MainThreadQueue& queue,
    std::function<void(const std::string& path, const std::string& message)> mismatch) {
  // Any --simulate entry replaces the system backend for the whole run; no system controller is
  // made then.
  if (!o.Simulate.empty()) {
    Sim = std::make_unique<SimController>(queue);
    if (mismatch) Sim->SetReplayMismatchHandler(std::move(mismatch));
    for (const SimOptions& setup : o.Simulate) Sim->Attach(setup);
    Top = Sim.get();
  } else {
    System = env.SystemController(queue);
    Top = System.get();
  }
}

bool Named(const FlashOptions& o, const DeviceInfo& d) {
  if (!o.HasNames()) return true;
  return Contains(o.Devices, d.Path) || Contains(o.Serials, d.Serial) ||
         Contains(o.Ports, d.Port) || FixtureOf(o, d) != nullptr;
}

const Fixture* FixtureOf(const FlashOptions& o, const DeviceInfo& d) {
  // A device that reports no port never matches a fixture.
  if (d.Port.empty()) return nullptr;
  for (const Fixture& f : o.Fixtures) {
    if (f.Port == d.Port) return &f;
  }
  return nullptr;
}

std::optional<std::string> WrongDevice(const FlashOptions& o, const DeviceInfo& d) {
  const Fixture* f = FixtureOf(o, d);
  // No fixture for the port, or a serial that fits the fixture's pattern: the device belongs
  // there.
  if (f == nullptr || MatchesPattern(f->Serial, d.Serial)) return std::nullopt;
  return "wrong device on USB port " + Printable(d.Port) + ": the fixture expects serial " +
         Printable(f->Serial) + ", the device has " +
         (d.Serial.empty() ? std::string("none") : Printable(d.Serial));
}

std::vector<std::pair<std::string, std::string>> SharedSerials(
    const std::vector<DeviceInfo>& devices) {
  std::vector<std::pair<std::string, std::string>> shared;
  // Each device of a pair gets its own sentence: A and B sharing a serial give "A: … also that of
  // B" and "B: … also that of A".
  for (const DeviceInfo& d : devices) {
    if (d.Serial.empty()) continue;
    std::string others;
    for (const DeviceInfo& e : devices) {
      if (&e != &d && e.Serial == d.Serial)
        others += (others.empty() ? "" : ", ") + Printable(e.Path);
    }
    if (!others.empty()) {
      shared.emplace_back(
          d.Path, "the serial number " + Printable(d.Serial) + " is also that of " + others);
    }
  }
  return shared;
}

Choice ChooseDevices(const FlashOptions& o, const std::vector<DeviceInfo>& attached) {
  Choice choice;
  if (!o.HasNames()) {
    for (const DeviceInfo& d : attached) {
      choice.Devices.push_back(d);
      // Without --all or --watch only the first supported device is taken.
      if (!o.All && !o.Watch) break;
    }
    return choice;
  }
  std::vector<int> taken;
  // field selects which DeviceInfo member a name is compared with: path, serial or port.
  auto resolve = [&](const std::vector<std::string>& names, const char* what,
                     std::string DeviceInfo::*field) {
    for (const std::string& name : names) {
      std::vector<const DeviceInfo*> found;
      for (const DeviceInfo& d : attached) {
        if (d.*field == name) found.push_back(&d);
      }
      if (found.empty()) {
        choice.Missing.push_back(std::string(what) + Printable(name));
        choice.MissingNames.emplace_back(field, name);
        continue;
      }
      // The first name that matches several devices is described and takes none. Once Ambiguous is
      // set, a later such name goes on below and takes its first match in list order.
      if (found.size() > 1 && choice.Ambiguous.empty()) {
        choice.Ambiguous = "the device " + std::string(what) + Printable(name) +
                           " is ambiguous: " + std::to_string(found.size()) +
                           " attached devices match:";
        for (const DeviceInfo* d : found) {
          // Appended piece by piece: GCC 12 at -O3 takes " " + a temporary for an overlapping copy.
          choice.Ambiguous += ' ';
          choice.Ambiguous += Printable(d->Path);
        }
        continue;
      }
      // Positions rather than records, so a device named by both -d and --serial is taken once.
      if (!Contains(taken, found.front()->Position)) taken.push_back(found.front()->Position);
    }
  };
  resolve(o.Devices, "at ", &DeviceInfo::Path);
  resolve(o.Serials, "with serial number ", &DeviceInfo::Serial);
  resolve(o.Ports, "on USB port ", &DeviceInfo::Port);
  std::vector<std::string> fixturePorts;
  for (const Fixture& f : o.Fixtures) fixturePorts.push_back(f.Port);
  // A fixture's port names a device as --port would.
  resolve(fixturePorts, "on USB port ", &DeviceInfo::Port);
  // Walks attached rather than taken, so the choice keeps list order whatever order the names came
  // in.
  for (const DeviceInfo& d : attached) {
    if (Contains(taken, d.Position)) choice.Devices.push_back(d);
  }
  return choice;
}

int ListDevices(const FlashOptions& options, const FlashEnv& env) {
  MainThreadQueue queue;
  DeviceSource devices(options, env, queue);
  HidController& hid = *devices.Top;
  int changes = 0;
  hid.SetDeviceChangeHandler([&] { ++changes; });
  hid.Start();
  const auto now = Steady::now();
  const auto deadline = now + std::chrono::duration_cast<Steady::duration>(
                                  std::chrono::duration<double>(options.WaitSeconds));
  // Before any device change the wait is at least three seconds: with --wait 0 the deadline is
  // now, but the loop still waits up to 3 s for the backend's first change.
  const auto firstChangeBy = std::max(deadline, now + kFirstChangeWait);
  for (;;) {
    if (env.Interrupt != nullptr && *env.Interrupt != 0) break;
    // Once a change has come and a supported device is attached, there is nothing more to wait
    // for.
    if (changes > 0 && !SupportedDevices(hid).empty()) break;
    const auto until = changes > 0 ? deadline : firstChangeBy;
    const auto t = Steady::now();
    if (t >= until) break;
    // Rounded up so a wait under a millisecond does not become a zero-length spin.
    queue.WaitAndDrain(std::min(std::chrono::ceil<std::chrono::milliseconds>(until - t), kSlice));
  }
  // The handler captures the local counter; it must not fire after this function returns.
  hid.SetDeviceChangeHandler(nullptr);

  const std::vector<DeviceInfo> list = SupportedDevices(hid);
  if (options.Json) {
    std::string json = "[";
    for (const DeviceInfo& d : list) {
      // Anything past the opening bracket means an object is already written and needs a comma.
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
      std::string line = Printable(d.Path) + "  " + Hex4(d.Ids.VendorID) + ":" +
                         Hex4(d.Ids.ProductID) + "  variant " +
                         std::to_string(VariantOfProductId(d.Ids.ProductID));
      if (!d.Serial.empty()) line += "  serial " + Printable(d.Serial);
      if (!d.Port.empty()) line += "  port " + Printable(d.Port);
      if (!d.Product.empty()) line += "  \"" + Printable(d.Product) + "\"";
      env.Out << line << '\n';
    }
  }
  env.Out.flush();
  // The list, even an empty one, is printed first; an empty list then ends with the no-device exit
  // code.
  if (list.empty()) {
    env.Err << env.ProgramName << ": no supported device is attached " << kSupportedIds << '\n';
    return exit_code::NoDevice;
  }
  return exit_code::Done;
}

}  // namespace lumiset::cli
