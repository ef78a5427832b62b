/*
 * Builds a USB HID gadget under configfs, plugs it into a device controller and takes it apart
 * again. The constructor writes the identity, strings, one configuration and one hid function,
 * then links the function into the configuration. It records each directory and link it makes in
 * made_ so that Remove() can undo them in reverse. Bind() and Unbind() write the UDC attribute,
 * and udc_ tracks whether the gadget is bound. The destructor unbinds before removing.
 */
#include "gadget/configfs_gadget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace lumiset::gadget {

namespace {

namespace fs = std::filesystem;

constexpr const char* kGadgets = "/sys/kernel/config/usb_gadget";

// Gives "0x" and four lowercase hex digits, so 0x1a becomes "0x001a"; the six characters and the
// NUL fit the 8-byte buffer.
std::string Hex4(std::uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", v);
  return text;
}

// configfs attributes take one write each; a short or failed write names the file and why.
void WriteAttribute(const std::string& path, const std::string& value) {
  // The "e" mode flag opens the file close-on-exec.
  FILE* file = std::fopen(path.c_str(), "we");
  bool ok = file != nullptr;
  if (ok) ok = std::fwrite(value.data(), 1, value.size(), file) == value.size();
  // errno is saved before fclose can change it; a short write that set no errno is reported as
  // EIO.
  const int error = errno;
  if (file != nullptr && std::fclose(file) != 0) ok = false;
  if (!ok) {
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(error ? error : EIO));
  }
}

// Returns the first line without its newline, or an empty string when the file cannot be read.
std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::vector<std::string> ListUdcs() {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overload, a missing /sys/class/udc gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator("/sys/class/udc", ec)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorting makes "the first free controller" in Bind() the same on every run.
  std::sort(names.begin(), names.end());
  return names;
}

ConfigfsGadget::ConfigfsGadget(const GadgetIdentity& id) {
  if (::access(kGadgets, W_OK) != 0) {
    throw std::runtime_error(std::string("no USB gadget configuration at ") + kGadgets +
                             " (mount configfs on /sys/kernel/config and load libcomposite and "
                             "usb_f_hid, as root)");
  }
  // The process id in the name lets gadgets from several processes exist side by side.
  dir_ = std::string(kGadgets) + "/lumiset-" + std::to_string(::getpid());
  auto make = [&](const std::string& relative) {
    const std::string path = dir_ + (relative.empty() ? "" : "/" + relative);
    // A directory that already exists is accepted and still recorded, so Remove() will try to
    // delete it too.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
    }
    made_.push_back(path);
  };
  try {
    make("");
    WriteAttribute(dir_ + "/idVendor", Hex4(id.VendorId));
    WriteAttribute(dir_ + "/idProduct", Hex4(id.ProductId));
    WriteAttribute(dir_ + "/bcdDevice", Hex4(id.Device));
    WriteAttribute(dir_ + "/bcdUSB", Hex4(0x0200));
    if (!id.MaxSpeed.empty()) WriteAttribute(dir_ + "/max_speed", id.MaxSpeed);
    make("strings/0x409");
    WriteAttribute(dir_ + "/strings/0x409/manufacturer", id.Manufacturer);
    WriteAttribute(dir_ + "/strings/0x409/product", id.Product);
    WriteAttribute(dir_ + "/strings/0x409/serialnumber", id.Serial);
    make("configs/c.1");
    WriteAttribute(dir_ + "/configs/c.1/MaxPower", "100");
    make("functions/hid.usb0");
    const std::string function = dir_ + "/functions/hid.usb0";
    WriteAttribute(function + "/protocol", "0");
    WriteAttribute(function + "/subclass", "0");
    WriteAttribute(function + "/report_length", std::to_string(id.ReportLength));
    WriteAttribute(function + "/report_desc",
                   std::string(id.ReportDescriptor.begin(), id.ReportDescriptor.end()));
    const std::string link = dir_ + "/configs/c.1/hid.usb0";
    if (::symlink(function.c_str(), link.c_str()) != 0) {
      throw std::runtime_error("cannot link " + link + ": " + std::strerror(errno));
    }
    made_.push_back(link);
  } catch (...) {
    Remove();
    throw;
  }
}

ConfigfsGadget::~ConfigfsGadget() {
  // Unplugs first so that the host sees the device leave before the tree is dismantled.
  Unbind();
  Remove();
}

void ConfigfsGadget::Bind(const std::string& udc) {
  std::vector<std::string> candidates = udc.empty() ? ListUdcs() : std::vector<std::string>{udc};
  if (candidates.empty()) {
    throw std::runtime_error("no USB device controller (/sys/class/udc is empty: load dummy_hcd)");
  }
  std::string why;
  for (const std::string& name : candidates) {
    // A controller taken by another gadget refuses the write (EBUSY): try the next one, so
    // gadgets started together each find their own.
    try {
      WriteAttribute(dir_ + "/UDC", name);
      udc_ = name;
      return;
    } catch (const std::runtime_error& e) {
      // Only the last controller's error is kept for the message.
      why = e.what();
    }
  }
  // A controller named by the caller gets its write error unchanged.
  throw std::runtime_error(udc.empty() ? "no free USB device controller (" + why + ")" : why);
}

void ConfigfsGadget::Unbind() {
  if (udc_.empty()) return;
  try {
    WriteAttribute(dir_ + "/UDC", "\n");
  } catch (const std::runtime_error&) {
    // Already unbound (the controller went away): nothing left to unplug.
  }
  // Cleared even when the write failed, so later calls do nothing.
  udc_.clear();
}

std::string ConfigfsGadget::DeviceNode() const {
  // The function names its character device by number; devtmpfs makes the node by name.
  const std::string dev = ReadLine(dir_ + "/functions/hid.usb0/dev");
  // dev holds "major:minor", such as "236:0", which is the entry's name under /sys/dev/char.
  std::ifstream uevent("/sys/dev/char/" + dev + "/uevent");
  for (std::string line; std::getline(uevent, line);) {
    // "DEVNAME=hidg0" becomes "/dev/hidg0"; substr(8) skips the 8-character prefix.
    if (line.rfind("DEVNAME=", 0) == 0) return "/dev/" + line.substr(8);
  }
  return {};
}

void ConfigfsGadget::Remove() {
  // Links first, then directories, the reverse of how they were made.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    struct stat st {};
    // Entries that are already gone are skipped.
    if (::lstat(it->c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      ::unlink(it->c_str());
    } else {
      ::rmdir(it->c_str());
    }
  }
  made_.clear();
}

}  // namespace lumiset::gadget
