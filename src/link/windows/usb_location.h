// Where a HID interface is plugged in, as a USB port path like the one Linux shows ("1-4.2":
// bus, then the port on each hub from the root), so --list and --port read the same on both.
// Windows names the place in its location path ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#USB(2)")
// of the USB device the interface belongs to; the bus is the root hub's number plus one.
#pragma once

#include <string>
#include <string_view>

namespace lumiset {

// "1-4.2" from a location path; empty when it names no USB port.
std::string UsbPortFromLocationPath(std::string_view locationPath);

// The port path of the USB device behind a HID interface path (\\?\hid#...); empty where the
// system does not say (a device on another bus, or a system without these properties).
std::string UsbPortOfInterface(const std::wstring& interfacePath);

}  // namespace lumiset
