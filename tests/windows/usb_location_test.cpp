// The USB port path --list shows and --port matches on Windows, from the system's location
// path of the USB device.
#include <gtest/gtest.h>

#include "link/windows/usb_location.h"

namespace lumiset {
namespace {

TEST(UsbLocation, PortPathFromTheLocationPath) {
  const struct {
    const char* path;
    const char* port;
  } cases[] = {
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)", "1-4"},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#USB(2)", "1-4.2"},
      {"PCIROOT(0)#PCI(0801)#PCI(0003)#USBROOT(1)#USB(1)#USB(3)#USB(12)", "2-1.3.12"},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#USBMI(0)", "1-4"},      // an interface of it
      {"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS04)", ""},  // no USB names
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)", ""},                         // the root hub itself
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(x)", ""},
      {"PCIROOT(0)#USBROOT(0)#USB()", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UsbPortFromLocationPath(c.path), c.port) << c.path;
}

// Wine's HID devices hang off its own bus, not USB: no port, and no failure either.
TEST(UsbLocation, AnInterfaceThatIsNotThereHasNoPort) {
  EXPECT_EQ(UsbPortOfInterface(
                L"\\\\?\\hid#vid_0416&pid_fe02#0&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030}"),
            "");
}

}  // namespace
}  // namespace lumiset
