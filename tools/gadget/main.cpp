// lumiset-gadget --simulate SPEC [--udc NAME] [--max-speed SPEED]
//
// Plays a simulated device (the SPEC of lumiset-flash --simulate: the same model, knobs and
// replay) on a Linux USB gadget, so that a host on the same machine meets it through its real
// USB and HID stack: enumeration, descriptors, hidraw, unplug. Needs root, configfs, the
// gadget modules and a device controller (dummy_hcd gives virtual ones). It plugs the device
// in, plays it until SIGTERM/SIGINT or until the device leaves on its own (drop-after, a replay
// the host went astray from), then unplugs and removes the gadget.
//
// Exit codes: 0 after a signal or the device's own departure, 1 when the gadget could not be
// made or its node failed, 64 for wrong usage.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "gadget/configfs_gadget.h"
#include "gadget/gadget_device.h"
#include "sim/sim_device.h"
#include "sim/sim_model.h"

namespace {

using namespace lumiset;

std::atomic<gadget::GadgetDevice*> playing{nullptr};
volatile std::sig_atomic_t signalled = 0;

void OnSignal(int) {
  signalled = 1;
  if (gadget::GadgetDevice* device = playing.load()) device->Stop();
}

int Usage(const char* why) {
  if (why != nullptr) {
    std::fprintf(stderr, "lumiset-gadget: %s (lumiset-gadget --help shows the usage)\n", why);
    return 64;
  }
  std::fprintf(stdout,
               "usage: lumiset-gadget --simulate SPEC [--udc NAME] [--max-speed SPEED]\n"
               "  --simulate SPEC   the device to play, as lumiset-flash --simulate takes it:\n"
               "%s\n"
               "  --udc NAME        the USB device controller to plug into (default: the first "
               "free one)\n"
               "  --max-speed SPEED full-speed or high-speed (default: the controller's best)\n",
               SimSpecHelp());
  return 0;
}

// The node appears a moment after the binding, once devtmpfs has made it.
int OpenNode(const std::string& node) {
  for (int i = 0; i < 50; ++i) {
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> setup;  // the simulated device, as --simulate takes it
  std::string udc;
  std::string maxSpeed;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return Usage(nullptr);
    std::optional<std::string> v;
    if (arg == "--simulate" || arg == "--udc" || arg == "--max-speed") {
      if (i + 1 >= argc) return Usage((arg + " needs a value").c_str());
      v = argv[++i];
    }
    if (arg == "--simulate") {
      setup = *v;
    } else if (arg == "--udc") {
      udc = *v;
    } else if (arg == "--max-speed") {
      if (*v != "full-speed" && *v != "high-speed") {
        return Usage(("--max-speed '" + *v + "' is not full-speed or high-speed").c_str());
      }
      maxSpeed = *v;
    } else {
      return Usage(("unknown argument '" + arg + "'").c_str());
    }
  }
  if (!setup) return Usage("--simulate SPEC is required");

  SimOptions options;
  try {
    options = ParseSimSpec(*setup);
  } catch (const std::invalid_argument& e) {
    return Usage(e.what());
  }
  if (options.ArriveAfterMs != 0) return Usage("arrive-after has no meaning here: start it later");
  // The hid function's endpoints carry a report in one packet: 1024 bytes at most.
  if (options.InputLength() > 1025 || options.OutputLength() > 1025) {
    return Usage("a gadget carries reports of at most 1024 bytes (in=/out= up to 1025)");
  }

  // A full-speed interrupt endpoint carries at most 64 bytes a packet.
  if (maxSpeed == "full-speed" && std::max(options.InputLength(), options.OutputLength()) > 65) {
    return Usage("at full speed a gadget carries reports of at most 64 bytes (variant 0)");
  }
  SimDevice device(options, "gadget");
  device.SetOnMismatch(
      [](const std::string& why) { std::fprintf(stderr, "lumiset-gadget: %s\n", why.c_str()); });
  gadget::GadgetIdentity id;
  id.VendorId = device.Attributes().VendorID;
  id.ProductId = device.Attributes().ProductID;
  id.Manufacturer = "Lumiset";
  id.Product = "Lumiset device, variant " + std::to_string(options.Variant) + " (gadget)";
  id.ReportDescriptor = SimReportDescriptor(options);
  id.ReportLength =
      static_cast<std::uint16_t>(std::max(options.InputLength(), options.OutputLength()) - 1);
  id.MaxSpeed = maxSpeed;

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);

  int code = 0;
  try {
    // Without serial= the process id tells gadgets side by side apart.
    id.Serial = options.Serial.empty() ? "GADGET" + std::to_string(::getpid()) : options.Serial;
    std::optional<gadget::ConfigfsGadget> made;
    made.emplace(id);
    made->Bind(udc);
    const std::string node = made->DeviceNode();
    const int fd = node.empty() ? -1 : OpenNode(node);
    if (fd < 0) {
      throw std::runtime_error("cannot open the gadget's node " + node + ": " +
                               std::strerror(errno));
    }
    gadget::GadgetDevice player(device, fd);
    playing.store(&player);
    if (signalled) player.Stop();
    std::printf("lumiset-gadget: variant %d (%04X:%04X) serial %s on %s, %s\n", options.Variant,
                id.VendorId, id.ProductId, id.Serial.c_str(), made->Udc().c_str(), node.c_str());
    std::fflush(stdout);
    const gadget::PlayEnd end = player.Play();
    playing.store(nullptr);
    made->Unbind();  // the unplug the host sees
    ::close(fd);
    if (end == gadget::PlayEnd::Failed) code = 1;
    if (end == gadget::PlayEnd::Detached) std::fprintf(stderr, "lumiset-gadget: device left\n");
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "lumiset-gadget: %s\n", e.what());
    return 1;
  }
  return code;
}
