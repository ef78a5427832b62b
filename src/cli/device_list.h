// The supported devices a run can see, where they come from (the simulator or the system's
// backend), --list, and which of them the command line names.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/flash.h"
#include "link/hid.h"
#include "link/main_thread_queue.h"
#include "sim/sim_device.h"

namespace lumiset::cli {

inline constexpr const char* kSupportedIds = "(USB vendor 0416, product 0277, FE02 or FE01)";

struct DeviceInfo {
  std::string Path;
  HidAttributes Ids;
  HidCaps Caps;
  std::string Serial, Product, Port;
  int Position = 0;  // among the supported devices, as --list prints them
  // Tells a device that returned to the same path from the one that left it.
  const HidDevice* Identity = nullptr;
};

// The supported devices in list order.
std::vector<DeviceInfo> SupportedDevices(HidController& hid);

// The simulated or the system's devices.
struct DeviceSource {
  std::unique_ptr<SimController> Sim;
  std::unique_ptr<HidController> System;
  HidController* Top = nullptr;

  // mismatch: a replayed device was sent something else than its recording.
  DeviceSource(
      const FlashOptions& o, const FlashEnv& env, MainThreadQueue& queue,
      std::function<void(const std::string& path, const std::string& message)> mismatch = {});
};

// The devices the command line names, among those attached.
struct Choice {
  std::vector<DeviceInfo> Devices;  // in list order, each once
  // Names that match no attached device, as phrases: "at PATH", "with serial number X",
  // "on USB port X".
  std::vector<std::string> Missing;
  // The same, as the field that names them (path, serial or port) and the name.
  std::vector<std::pair<std::string DeviceInfo::*, std::string>> MissingNames;
  // A serial number or port that matches more than one device: the name and its paths.
  std::string Ambiguous;
};

// Each -d, --serial and --port names one device; a device named twice is taken once. Without
// names: every device with --all or --watch, else the first, as the window's Connect takes it.
Choice ChooseDevices(const FlashOptions& o, const std::vector<DeviceInfo>& attached);
// Whether --watch takes this device: named, or no names given.
bool Named(const FlashOptions& o, const DeviceInfo& d);
// The serial-number pattern a --fixture binds to the device's port; nothing without one.
const Fixture* FixtureOf(const FlashOptions& o, const DeviceInfo& d);
// Why a device does not belong where it is (its fixture expects another serial number);
// nothing when it does.
std::optional<std::string> WrongDevice(const FlashOptions& o, const DeviceInfo& d);
// Devices that share a non-empty serial number: a sentence for each device that has a twin.
std::vector<std::pair<std::string, std::string>> SharedSerials(
    const std::vector<DeviceInfo>& devices);

std::string Hex4(std::uint16_t value);

}  // namespace lumiset::cli
