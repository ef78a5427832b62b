// The system's HID controller on Linux: hidapi over hidraw, with udev for hot-plug.
#include "link/hidapi/hidapi_controller.h"
#include "link/system_hid.h"

namespace lumiset {

std::unique_ptr<HidController> MakeSystemHidController(MainThreadQueue& queue) {
  return std::make_unique<HidapiController>(queue);
}

}  // namespace lumiset
