/*
 * Builds fake Linux hidraw devices inside a umockdev testbed. Testbed owns the umockdev testbed.
 * Each FakeHidraw describes a sysfs chain (an optional hub, the USB device, its interface, the HID
 * device and the hidraw node) and attaches an ioctl/write handler to the node. It then replaces
 * the node with a symlink to the read end of a packet pipe, so readers get one report per read.
 * Output reports written by the code under test reach OnWrite, which records them and, when a
 * model is configured, pushes the model's answer into the pipe; Send injects input reports
 * directly. One mutex guards the recorded writes, the model and the unplugged flag, which the
 * handler callbacks and the test's own calls share.
 */
#include "fake_hidraw.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace lumiset::testing {

namespace {

// Produces two uppercase hex digits per byte, so {0x06, 0xFF} gives "06FF". The three-byte buffer
// holds the two digits plus the NUL.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char digits[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    s += digits;
  }
  return s;
}

// Always four digits, in upper or lower case; 10 gives "000A" or "000a". The lowercase form is
// used for sysfs attributes and the uppercase form in device names.
std::string Hex4(std::uint16_t v, bool upper) {
  char digits[5];
  std::snprintf(digits, sizeof digits, upper ? "%04X" : "%04x", v);
  return digits;
}

// Copies `bytes` into the client's memory at the ioctl argument.
bool Answer(UMockdevIoctlClient* client, const void* bytes, std::size_t size) {
  // Resolves the ioctl argument as a pointer to size bytes of client memory. If it cannot be
  // resolved, the error is freed and false is returned, which callers turn into EFAULT.
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  GError* error = nullptr;
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, size, &error);
  if (data == nullptr) {
    g_clear_error(&error);
    return false;
  }
  std::memcpy(data->data, bytes, size);
  return true;
}

}  // namespace

// Detects umockdev only by finding the preload library's name anywhere in LD_PRELOAD.
bool UnderUmockdev() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

// Fills just these four fields; every other option keeps its default.
FakeHidrawOptions Hidraw(int number, std::uint16_t productId, std::vector<std::uint8_t> descriptor,
                         std::optional<SimOptions> model) {
  FakeHidrawOptions options;
  options.Number = number;
  options.ProductId = productId;
  options.Descriptor = std::move(descriptor);
  options.Model = std::move(model);
  return options;
}

bool RunningAsRoot() {
  return geteuid() == 0;
}

// Changes only the filesystem uid used for permission checks on file access. The return value is
// ignored.
void SetFsUser(unsigned uid) {
  setfsuid(uid);
}

std::vector<std::uint8_t> Vendor64Descriptor() {
  return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
          0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02, 0xC0};
}

Testbed::Testbed() : tb_(umockdev_testbed_new()) {}

Testbed::~Testbed() {
  g_object_unref(tb_);
}

// Copies the GLib-allocated path into a std::string and then frees the original.
std::string Testbed::Root() const {
  gchar* root = umockdev_testbed_get_root_dir(tb_);
  std::string s = root;
  g_free(root);
  return s;
}

FakeHidraw::FakeHidraw(Testbed& testbed, FakeHidrawOptions options)
    : testbed_(testbed), options_(std::move(options)) {
  if (options_.Model) model_.emplace(*options_.Model);
  // Port defaults to "1-N" and Serial to "FN". With Number 2, port is "1-2" and the HID directory
  // ends in ".0003", because the instance number is Number + 1.
  const std::string n = std::to_string(options_.Number);
  const std::string port = options_.Port.empty() ? "1-" + n : options_.Port;
  const std::string serial = options_.Serial.empty() ? "F" + n : options_.Serial;
  const std::string usb = UsbPath();
  const std::string hid = usb + "/" + port + ":1.0/0003:" + Hex4(options_.VendorId, true) + ":" +
                          Hex4(options_.ProductId, true) + "." + Hex4(options_.Number + 1, true);
  const std::string vid = Hex4(options_.VendorId, true);
  const std::string pid = Hex4(options_.ProductId, true);
  // Parents first: hidapi reads the whole chain when the node's "add" uevent comes.
  std::string tree;
  // A dotted port such as "1-4.2" sits behind a hub. The hub's node is the USB path with its last
  // component removed.
  if (port.find('.') != std::string::npos) {
    // The hub the device is plugged into.
    tree += "P: " + usb.substr(0, usb.rfind('/')) + "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n";
    tree += "A: idVendor=05e3\nA: idProduct=0608\n\n";
  }
  tree += "P: " + usb + "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n";
  tree += "A: idVendor=" + Hex4(options_.VendorId, false) + "\n";
  tree += "A: idProduct=" + Hex4(options_.ProductId, false) + "\n";
  tree += "A: manufacturer=Fake\nA: product=Updater Target\nA: serial=" + serial + "\n";
  tree += "A: bcdDevice=0100\n\n";
  tree += "P: " + usb + "/" + port + ":1.0\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\n";
  tree += "A: bInterfaceNumber=00\n\n";
  tree += "P: " + hid + "\nE: DRIVER=hid-generic\nE: SUBSYSTEM=hid\n";
  // HID_ID pads the vendor and product IDs to eight hex digits each.
  tree += "E: HID_ID=0003:0000" + vid + ":0000" + pid + "\n";
  // usbhid copies the USB serial number into the hid device's uniq.
  tree += "E: HID_NAME=Fake Updater Target\nE: HID_UNIQ=" + serial + "\n";
  tree += "H: report_descriptor=" + Hex(options_.Descriptor) + "\n\n";
  tree += "P: " + hid + "/hidraw/hidraw" + n + "\nN: hidraw" + n + "\n";
  tree += "E: DEVNAME=/dev/hidraw" + n + "\nE: SUBSYSTEM=hidraw\n";

  // O_DIRECT puts the pipe in packet mode: each write is one packet, and a read returns at most
  // one packet, so reports stay separate.
  if (pipe2(pipe_, O_DIRECT | O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  handler_ = umockdev_ioctl_base_new();
  // Both callbacks receive this raw pointer, so the handler must be detached before the object
  // goes away.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&FakeHidraw::OnIoctl), this);
  g_signal_connect(handler_, "handle-write", G_CALLBACK(&FakeHidraw::OnWrite), this);
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_.Get(), tree.c_str(), &error)) {
    const std::string why = error->message;
    g_clear_error(&error);
    throw std::runtime_error("add_from_string: " + why);
  }
  if (!umockdev_testbed_attach_ioctl(testbed_.Get(), Node().c_str(), handler_, &error)) {
    const std::string why = error->message;
    g_clear_error(&error);
    throw std::runtime_error("attach_ioctl: " + why);
  }
  // umockdev's node is a pty, a byte stream that would run reports together: put the read
  // end of the packet pipe in its place (reached through this process's fd table).
  const std::string node = testbed_.Root() + Node();
  const std::string target =
      "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(pipe_[0]);
  // Failing to replace the node leaves no usable device, so construction throws.
  if (unlink(node.c_str()) != 0 || symlink(target.c_str(), node.c_str()) != 0) {
    throw std::runtime_error("cannot replace " + node);
  }
}

FakeHidraw::~FakeHidraw() {
  // Detaching first stops new callbacks. Setting unplugged_ under the lock makes any callback
  // still running refuse writes before the handler and pipe are released.
  umockdev_testbed_detach_ioctl(testbed_.Get(), Node().c_str(), nullptr);
  {
    std::lock_guard lock(mutex_);
    unplugged_ = true;
  }
  g_object_unref(handler_);
  close(pipe_[0]);
  close(pipe_[1]);
}

void FakeHidraw::SetNodeMode(unsigned mode) {
  const std::string root = testbed_.Root();
  // Opens the root directory and the ioctl entry to everyone so another filesystem uid can reach
  // them. Only the node's own mode takes the caller's value.
  if (chmod(root.c_str(), 0755) != 0 || chmod((root + "/ioctl" + Node()).c_str(), 0777) != 0 ||
      chmod((root + Node()).c_str(), mode) != 0) {
    throw std::runtime_error("chmod in the testbed failed");
  }
}

// The USB device in the sysfs tree: below the root hub, or below its hub for "1-4.2".
std::string FakeHidraw::UsbPath() const {
  const std::string port =
      options_.Port.empty() ? "1-" + std::to_string(options_.Number) : options_.Port;
  std::string path = "/devices/pci0000:00/0000:00:14.0/usb1";
  // Each dot adds one ancestor. For "1-4.2.1" the dots at 3 and 5 append "1-4" and then "1-4.2",
  // and "1-4.2.1" is added last.
  for (std::size_t dot = port.find('.'); dot != std::string::npos; dot = port.find('.', dot + 1)) {
    path += "/" + port.substr(0, dot);
  }
  return path + "/" + port;
}

// Mirrors the HID path built in the constructor, prefixed with "/sys" and extended to the hidraw
// node, because umockdev addresses devices by sysfs path.
std::string FakeHidraw::SysPath() const {
  const std::string n = std::to_string(options_.Number);
  const std::string port = options_.Port.empty() ? "1-" + n : options_.Port;
  return "/sys" + UsbPath() + "/" + port + ":1.0/0003:" + Hex4(options_.VendorId, true) + ":" +
         Hex4(options_.ProductId, true) + "." + Hex4(options_.Number + 1, true) + "/hidraw/hidraw" +
         n;
}

// One call is one packet. A short write throws. The lock keeps this from interleaving with answers
// written by OnWrite.
void FakeHidraw::Send(const std::vector<std::uint8_t>& wire) {
  std::lock_guard lock(mutex_);
  if (write(pipe_[1], wire.data(), wire.size()) != static_cast<ssize_t>(wire.size())) {
    throw std::runtime_error("pipe write failed");
  }
}

// Returns a copy taken under the lock, so the caller can read it while writes continue.
std::vector<std::vector<std::uint8_t>> FakeHidraw::Writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

// Without a model, this reports 0 answers and McuImage returns an empty image.
std::uint32_t FakeHidraw::Answers() const {
  std::lock_guard lock(mutex_);
  return model_ ? model_->Answers() : 0;
}

std::vector<std::uint8_t> FakeHidraw::McuImage() const {
  std::lock_guard lock(mutex_);
  return model_ ? model_->McuImage() : std::vector<std::uint8_t>{};
}

void FakeHidraw::Unplug() {
  {
    // The flag is set before the remove uevent, so writes that race with the removal fail with
    // ENODEV.
    std::lock_guard lock(mutex_);
    unplugged_ = true;
  }
  umockdev_testbed_uevent(testbed_.Get(), SysPath().c_str(), "remove");
  umockdev_testbed_remove_device(testbed_.Get(), SysPath().c_str());
}

int FakeHidraw::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  auto* fake = static_cast<FakeHidraw*>(self);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  const auto& desc = fake->options_.Descriptor;
  bool ok = false;
  // Serves three fixed-size hidraw queries plus the name query. Any other request fails with
  // ENOTTY.
  if (request == HIDIOCGRDESCSIZE) {
    const int size = static_cast<int>(desc.size());
    ok = Answer(client, &size, sizeof size);
  } else if (request == HIDIOCGRDESC) {
    hidraw_report_descriptor rd{};
    rd.size = static_cast<std::uint32_t>(desc.size());
    // Copies at most rd.value's capacity of descriptor bytes.
    std::memcpy(rd.value, desc.data(), std::min<std::size_t>(desc.size(), sizeof rd.value));
    ok = Answer(client, &rd, sizeof rd);
  } else if (request == HIDIOCGRAWINFO) {
    hidraw_devinfo info{};
    info.bustype = 3;  // BUS_USB
    info.vendor = static_cast<std::int16_t>(fake->options_.VendorId);
    info.product = static_cast<std::int16_t>(fake->options_.ProductId);
    ok = Answer(client, &info, sizeof info);
  } else if (_IOC_TYPE(request) == 'H' && _IOC_NR(request) == 0x04) {  // HIDIOCGRAWNAME(len)
    const char name[] = "Fake Updater Target";
    const std::size_t room = _IOC_SIZE(request);
    if (room > 0) {
      std::string copy(name, std::min(room - 1, sizeof name - 1));
      copy.push_back('\0');
      ok = Answer(client, copy.data(), copy.size());
      if (ok) {
        umockdev_ioctl_client_complete(client, static_cast<long>(copy.size()), 0);
        return TRUE;
      }
    }
  } else {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
  }
  // Reached by the three fixed queries, and by the name query when room is 0 or the copy fails.
  // The result is 0 on success and EFAULT otherwise.
  umockdev_ioctl_client_complete(client, ok ? 0 : -1, ok ? 0 : EFAULT);
  return TRUE;
}

int FakeHidraw::OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  auto* fake = static_cast<FakeHidraw*>(self);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // The report is copied out of the client's buffer before the lock is taken.
  const std::vector<std::uint8_t> report(arg->data, arg->data + arg->data_len);
  std::lock_guard lock(fake->mutex_);
  if (fake->unplugged_) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  fake->writes_.push_back(report);
  if (fake->model_) {
    if (auto answer = fake->model_->OnOutput(report.data(), report.size())) {
      // The model answers report ID first; hidraw drops that byte for unnumbered reports.
      std::vector<std::uint8_t> wire;
      // The model's answer has its first byte replaced by InputReportId, or dropped when that is
      // 0. An answer {0x05, a, b} goes out as {a, b}, or as {3, a, b} when InputReportId is 3.
      if (fake->options_.InputReportId != 0) wire.push_back(fake->options_.InputReportId);
      wire.insert(wire.end(), answer->begin() + 1, answer->end());
      // If the answer cannot be queued, the client's write fails with EIO, even though the report
      // was already recorded.
      if (write(fake->pipe_[1], wire.data(), wire.size()) < 0) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
      }
    }
  }
  // A successful write reports its full length as written.
  umockdev_ioctl_client_complete(client, static_cast<long>(report.size()), 0);
  return TRUE;
}

}  // namespace lumiset::testing
