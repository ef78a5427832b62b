// The HID controller of this system: hidapi over hidraw on Linux. Built without hidapi, a
// controller that never finds a device.
#pragma once

#include <memory>

#include "link/hid.h"
#include "link/main_thread_queue.h"

namespace lumiset {

std::unique_ptr<HidController> MakeSystemHidController(MainThreadQueue& queue);

}  // namespace lumiset
