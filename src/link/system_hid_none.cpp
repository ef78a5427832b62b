// Without a HID backend: a controller with no devices, that still raises the first device
// change so the window settles into its no-device state.
#include "link/system_hid.h"

namespace lumiset {

namespace {

class NoHidController final : public HidController {
 public:
  explicit NoHidController(MainThreadQueue& queue) : queue_(queue) {}
  void Enumerate(const std::function<bool(HidDevice&, int)>&) override {}
  std::shared_ptr<HidDevice> CheckOutByID(std::uint16_t, std::uint16_t) override { return {}; }
  std::string CheckOutError() const override { return {}; }
  void CheckIn(const std::shared_ptr<HidDevice>&) override {}
  void SetDeviceChangeHandler(std::function<void()> handler) override {
    handler_ = std::move(handler);
  }
  void Start() override {
    queue_.Post([this] {
      if (handler_) handler_();
    });
  }

 private:
  MainThreadQueue& queue_;
  std::function<void()> handler_;
};

}  // namespace

std::unique_ptr<HidController> MakeSystemHidController(MainThreadQueue& queue) {
  return std::make_unique<NoHidController>(queue);
}

}  // namespace lumiset
