// The system's HID controller on Windows: SetupAPI and hid.dll.
#include "link/system_hid.h"
#include "link/windows/windows_hid.h"

namespace lumiset {

std::unique_ptr<HidController> MakeSystemHidController(MainThreadQueue& queue) {
  return std::make_unique<WindowsHidController>(queue);
}

}  // namespace lumiset
