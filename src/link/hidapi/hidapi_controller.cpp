#include "link/hidapi/hidapi_controller.h"

#include <fcntl.h>
#include <hidapi.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

namespace lumiset {

namespace {

// hidapi keeps a global error state and its own udev context in enumerate and open; calls
// that touch them come from the main thread and the monitor thread, so they take turns.
std::mutex& HidapiGlobal() {
  static std::mutex mutex;
  return mutex;
}

// HID_MAX_DESCRIPTOR_SIZE of the kernel.
constexpr std::size_t kMaxDescriptor = 4096;

std::uint16_t ClampToU16(std::uint32_t v) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 0xFFFF));
}

bool ReadFile(const std::string& path, std::vector<std::uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(kMaxDescriptor, 0);
  in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  bytes->resize(static_cast<std::size_t>(in.gcount()));
  return !bytes->empty();
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// hidapi's strings are wchar_t, UTF-32 here.
std::string Utf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) {
    auto c = static_cast<std::uint32_t>(*text);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

struct SystemDevice {
  std::string Path;
  HidAttributes Attributes;
  DeviceStrings Strings;
};

std::vector<SystemDevice> EnumerateSystem() {
  std::vector<SystemDevice> found;
  std::lock_guard lock(HidapiGlobal());
  hid_device_info* list = hid_enumerate(0, 0);
  for (hid_device_info* info = list; info != nullptr; info = info->next) {
    if (info->path == nullptr) continue;
    // One entry per node: later hidapi versions list a node once per top-level usage.
    const std::string path = info->path;
    if (std::any_of(found.begin(), found.end(),
                    [&](const SystemDevice& d) { return d.Path == path; }))
      continue;
    found.push_back({path,
                     {info->vendor_id, info->product_id},
                     {Utf8(info->serial_number), Utf8(info->product_string), {}}});
  }
  hid_free_enumeration(list);
  return found;
}

std::string OpenErrorText(const std::string& path, const std::vector<std::string>& ruleDirs) {
  // hidapi does not keep errno across its error reporting; a plain open of the node tells why.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  const int error = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  if (error == EACCES || error == EPERM) return PermissionErrorText(path, FindUdevRule(ruleDirs));
  if (error == 0) return "Could not open the device " + path + ".";
  return "Could not open the device " + path + ": " + std::strerror(error) + ".";
}

}  // namespace

std::vector<std::string> SystemUdevRuleDirs() {
  return {"/etc/udev/rules.d", "/lib/udev/rules.d", "/usr/lib/udev/rules.d"};
}

std::string FindUdevRule(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    const std::string path = dir + "/" + kUdevRuleName;
    if (::access(path.c_str(), F_OK) == 0) return path;
  }
  return {};
}

std::string PermissionErrorText(const std::string& devNode, const std::string& installedRule) {
  const std::string start = "No permission to open the device " + devNode + ". ";
  if (!installedRule.empty()) {
    // The rule gives the seat's user access when the device appears, so a device plugged in
    // before the rule came needs replugging; anyone not at the seat needs the group.
    return start + "The udev rule " + installedRule +
           " is installed: unplug the device and plug it in again. Not logged in at this "
           "computer's seat (a service, a CI runner, an SSH session)? Join the group plugdev "
           "and log in again: sudo usermod -aG plugdev $USER";
  }
  return start + "Install the udev rule " + kUdevRuleName +
         " (it comes with the package lumiset-flash) and replug the device. From the source "
         "tree: sudo install -m 644 packaging/linux/70-lumiset-updater.rules /etc/udev/rules.d/ "
         "&& sudo udevadm control --reload && sudo udevadm trigger";
}

std::string ReadNodePortPath(struct udev* udev, const std::string& devNode) {
  std::string port;
  if (udev == nullptr) return port;
  const std::string name = BaseName(devNode);
  if (udev_device* node = udev_device_new_from_subsystem_sysname(udev, "hidraw", name.c_str())) {
    if (udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device")) {
      if (const char* sysname = udev_device_get_sysname(usb)) port = sysname;
    }
    udev_device_unref(node);
  }
  return port;
}

ReportLengths ReadNodeReportLengths(struct udev* udev, const std::string& devNode) {
  const std::string name = BaseName(devNode);
  std::vector<std::uint8_t> bytes;
  // The descriptor sits in the hid device above the node; sysfs links it as "device".
  bool ok = ReadFile("/sys/class/hidraw/" + name + "/device/report_descriptor", &bytes);
  if (!ok && udev != nullptr) {
    if (udev_device* node = udev_device_new_from_subsystem_sysname(udev, "hidraw", name.c_str())) {
      // The parent belongs to the node and is freed with it.
      if (udev_device* hid = udev_device_get_parent_with_subsystem_devtype(node, "hid", nullptr)) {
        if (const char* sys = udev_device_get_syspath(hid)) {
          ok = ReadFile(std::string(sys) + "/report_descriptor", &bytes);
        }
      }
      udev_device_unref(node);
    }
  }
  if (!ok) return {};
  return ParseReportDescriptor(bytes.data(), bytes.size());
}

// ---------------------------------------------------------------- HidapiDevice

HidapiDevice::HidapiDevice(std::string path, HidAttributes attributes, ReportLengths lengths,
                           DeviceStrings strings)
    : path_(std::move(path)),
      attributes_(attributes),
      lengths_(lengths),
      strings_(std::move(strings)) {}

HidapiDevice::~HidapiDevice() {
  Close();
}

HidCaps HidapiDevice::Caps() const {
  return {ClampToU16(lengths_.Input), ClampToU16(lengths_.Output)};
}

bool HidapiDevice::Open(std::string* error, const std::vector<std::string>& ruleDirs) {
  Close();
  std::lock_guard lock(HidapiGlobal());
  write_ = hid_open_path(path_.c_str());
  if (write_ != nullptr) read_ = hid_open_path(path_.c_str());
  if (read_ != nullptr) return true;
  if (write_ != nullptr) hid_close(write_);
  write_ = nullptr;
  if (error != nullptr) *error = OpenErrorText(path_, ruleDirs);
  return false;
}

void HidapiDevice::Close() {
  if (write_ == nullptr && read_ == nullptr) return;
  std::lock_guard lock(HidapiGlobal());
  if (write_ != nullptr) hid_close(write_);
  if (read_ != nullptr) hid_close(read_);
  write_ = nullptr;
  read_ = nullptr;
  readBuffer_ = nullptr;
}

std::size_t HidapiDevice::Write(const std::uint8_t* report, std::size_t length) {
  const std::size_t whole = Caps().OutputReportByteLength;
  if (gone_.load() || write_ == nullptr || whole == 0) return 0;
  // hidraw sends what it is given: the report goes out whole, padded with zeros.
  out_.assign(whole, 0);
  std::copy_n(report, std::min(length, whole), out_.begin());
  const int sent = hid_write(write_, out_.data(), out_.size());
  return sent < 0 ? 0 : static_cast<std::size_t>(sent);
}

bool HidapiDevice::StartRead(std::uint8_t* buffer, std::size_t length) {
  if (gone_.load() || read_ == nullptr || buffer == nullptr || length < 2) return false;
  readBuffer_ = buffer;
  readLength_ = length;
  return true;
}

ReadWait HidapiDevice::WaitRead(std::chrono::milliseconds timeout) {
  if (gone_.load() || read_ == nullptr || readBuffer_ == nullptr) return ReadWait::Failed;
  // Numbered reports come with their ID; the others without, so they go in after byte 0.
  const std::size_t skip = lengths_.Numbered ? 0 : 1;
  // Waited in short slices, so an interrupt (a reader told to stop) takes effect soon.
  constexpr std::chrono::milliseconds kSlice{10};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int got = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kSlice.count()));
    got = hid_read_timeout(read_, readBuffer_ + skip, readLength_ - skip, ms);
    if (got < 0) return ReadWait::Failed;
    if (got > 0) break;
    if (gone_.load()) return ReadWait::Failed;
    if (interrupted_.exchange(false) || ms == 0) return ReadWait::Pending;
  }
  if (skip != 0) readBuffer_[0] = 0;
  // A short report is delivered whole, zero-padded, as the interface promises.
  const std::size_t filled = std::min(readLength_, static_cast<std::size_t>(got) + skip);
  std::fill(readBuffer_ + filled, readBuffer_ + readLength_, 0);
  readBuffer_ = nullptr;
  return ReadWait::Completed;
}

void HidapiDevice::CancelRead() {
  // Reads are waited for in slices on this thread, so nothing is in flight between them.
  readBuffer_ = nullptr;
}

// ---------------------------------------------------------------- HidapiController

HidapiController::HidapiController(MainThreadQueue& queue, std::vector<std::string> ruleDirs)
    : ruleDirs_(std::move(ruleDirs)), changes_(queue) {
  {
    std::lock_guard lock(HidapiGlobal());
    hid_init();
  }
  udev_ = udev_new();
  // The monitor already listens, so nothing that arrives from here on is missed.
  Refresh({});
  monitor_.Start([this](const UdevEvent& event) {
    // Only arrivals and departures change the list; the window treats every device change
    // as one (it unlinks its caption), so other actions raise none, nor does an event that
    // changed nothing (the kernel's and udevd's events for one arrival, where both come).
    if (event.Action != "add" && event.Action != "remove") return;
    if (Refresh(event.Action == "remove" ? event.DevNode : std::string())) changes_.Raise();
  });
}

HidapiController::~HidapiController() {
  monitor_.Stop();  // before the look-up context and the list go
  if (udev_ != nullptr) udev_unref(udev_);
}

bool HidapiController::Refresh(const std::string& removed) {
  std::vector<SystemDevice> found = EnumerateSystem();
  // A node that departed may linger a moment after its event.
  std::erase_if(found, [&](const SystemDevice& d) { return d.Path == removed; });
  std::vector<std::string> paths;
  for (const SystemDevice& d : found) paths.push_back(d.Path);
  return devices_.Update(paths, [&](const std::string& path) {
    auto d = std::find_if(found.begin(), found.end(),
                          [&](const SystemDevice& s) { return s.Path == path; });
    d->Strings.Port = ReadNodePortPath(udev_, d->Path);
    return std::make_shared<HidapiDevice>(
        d->Path, d->Attributes, ReadNodeReportLengths(udev_, d->Path), std::move(d->Strings));
  });
}

void HidapiController::Enumerate(const std::function<bool(HidDevice&, int)>& fn) {
  devices_.Enumerate(fn);
}

std::shared_ptr<HidDevice> HidapiController::CheckOutByID(std::uint16_t vendorId,
                                                          std::uint16_t productId) {
  error_.clear();
  return devices_.CheckOut(vendorId, productId,
                           [&](HidapiDevice& device) { return device.Open(&error_, ruleDirs_); });
}

void HidapiController::CheckIn(const std::shared_ptr<HidDevice>& device) {
  if (const auto ours = devices_.CheckIn(device)) ours->Close();
}

void HidapiController::SetDeviceChangeHandler(std::function<void()> handler) {
  changes_.SetHandler(std::move(handler));
}

void HidapiController::Start() {
  changes_.Raise();
}

}  // namespace lumiset
