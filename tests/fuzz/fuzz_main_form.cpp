// The window's core, TMainForm, driven by any sequence of device and user events: answers
// delivered, held back or lost, the device falling silent, unasked version reports, failed
// reads, the device unplugged and plugged in again, time passing on the fake clock, and the
// buttons of the window ("...", Connect/DisConnect, Start, the target). The real reader thread
// and hand-over carry every report.
//
// Checked after every event: an update never ends twice, never ends without a message, and
// never in "Process Done!!" unless the device model holds exactly the image Start loaded; Start
// is usable whenever no update runs. At the end an update still under way is given all the
// answers and time it asks for: it must end, and the window must be idle.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "image/image_summary.h"
#include "sim/sim_model.h"
#include "support/harness.h"
#include "update/texts.h"

namespace {

using namespace lumiset;

// What the run did so far, printed with a failure.
std::string& Trace() {
  static std::string trace;
  return trace;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_main_form: %s\nafter: %s\n", what.c_str(), Trace().c_str());
  __builtin_trap();
}

// A device that answers through the device model, but only when the script says so: each
// answer waits in the device until it is delivered (or lost). Delivered reports wait for the
// reader, as a kernel buffers them.
class FuzzDevice final : public HidDevice {
 public:
  FuzzDevice(const SimOptions& options, MainThreadQueue& queue) : model_(options), queue_(queue) {}

  HidAttributes Attributes() const override {
    return {kVendorId, ProductIdOfVariant(model_.Options().Variant)};
  }
  HidCaps Caps() const override {
    return {model_.Options().InputLength(), model_.Options().OutputLength()};
  }
  std::string Path() const override { return "fuzz"; }

  std::size_t Write(const std::uint8_t* report, std::size_t length) override {
    std::lock_guard lock(mutex_);
    if (gone_) return 0;
    auto answer = model_.OnOutput(report, length);
    if (answer && !silent_) outbox_.push_back(std::move(*answer));
    return length;
  }
  bool StartRead(std::uint8_t* buffer, std::size_t length) override {
    std::lock_guard lock(mutex_);
    if (gone_) return false;
    buffer_ = buffer;
    length_ = length;
    return true;
  }
  ReadWait WaitRead(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !inbox_.empty() || failNext_ || gone_ || interrupted_; };
    if (!ready()) {
      idle_ = true;
      queue_.Wake();  // the script may go on: this reader has nothing to do
      cv_.wait_for(lock, timeout, ready);
      idle_ = false;
    }
    if (interrupted_) {
      interrupted_ = false;
      return ReadWait::Pending;
    }
    if (gone_ || failNext_) {
      failNext_ = false;
      return ReadWait::Failed;
    }
    if (inbox_.empty()) return ReadWait::Pending;
    const std::vector<std::uint8_t>& report = inbox_.front();
    std::memcpy(buffer_, report.data(), std::min(length_, report.size()));
    inbox_.pop_front();
    return ReadWait::Completed;
  }
  void CancelRead() override {}
  void InterruptWait() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    cv_.notify_all();
  }

  // ---- the script (main thread)
  bool Deliver() {
    std::lock_guard lock(mutex_);
    if (outbox_.empty()) return false;
    inbox_.push_back(std::move(outbox_.front()));
    outbox_.pop_front();
    cv_.notify_all();
    return true;
  }
  void LoseAnswer() {
    std::lock_guard lock(mutex_);
    if (!outbox_.empty()) outbox_.pop_front();
  }
  void SetSilent(bool on) {
    std::lock_guard lock(mutex_);
    silent_ = on;
  }
  void SendVersion() {
    std::lock_guard lock(mutex_);
    if (model_.Options().Variant == 0) return;  // variant 0 sends nothing unasked
    inbox_.push_back(model_.VersionReport());
    cv_.notify_all();
  }
  void FailNextRead() {
    std::lock_guard lock(mutex_);
    failNext_ = true;
    cv_.notify_all();
  }
  void Unplug() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    inbox_.clear();
    outbox_.clear();
    cv_.notify_all();
  }
  // A released handle takes what it had not read with it.
  void Released() {
    std::lock_guard lock(mutex_);
    inbox_.clear();
    outbox_.clear();
    failNext_ = false;
  }
  bool Waiting() const {
    std::lock_guard lock(mutex_);
    return !outbox_.empty();
  }
  // The reader has taken every report and waits for the next.
  bool Settled() const {
    std::lock_guard lock(mutex_);
    return inbox_.empty() && !failNext_ && idle_;
  }
  // Read only while the reader is settled or inside a hand-over.
  const SimModel& Model() const { return model_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  SimModel model_;
  MainThreadQueue& queue_;
  std::deque<std::vector<std::uint8_t>> outbox_;  // answered, not yet sent
  std::deque<std::vector<std::uint8_t>> inbox_;   // sent, not yet read
  std::uint8_t* buffer_ = nullptr;
  std::size_t length_ = 0;
  bool silent_ = false;
  bool failNext_ = false;
  bool gone_ = false;
  bool interrupted_ = false;
  bool idle_ = false;
};

// One slot for one device.
class FuzzController final : public HidController {
 public:
  explicit FuzzController(MainThreadQueue& queue) : queue_(queue) {}

  void Enumerate(const std::function<bool(HidDevice&, int)>& fn) override {
    if (device_) fn(*device_, 0);
  }
  std::shared_ptr<HidDevice> CheckOutByID(std::uint16_t vendorId,
                                          std::uint16_t productId) override {
    if (!device_ || checkedOut_) return nullptr;
    const HidAttributes a = device_->Attributes();
    if (a.VendorID != vendorId || a.ProductID != productId) return nullptr;
    checkedOut_ = true;
    return device_;
  }
  std::string CheckOutError() const override { return {}; }
  void CheckIn(const std::shared_ptr<HidDevice>& device) override {
    static_cast<FuzzDevice&>(*device).Released();
    if (device == device_) checkedOut_ = false;
  }
  void SetDeviceChangeHandler(std::function<void()> handler) override {
    handler_ = std::move(handler);
  }
  void Start() override { Raise(); }

  void Plug(const SimOptions& options) {
    if (device_) return;
    device_ = std::make_shared<FuzzDevice>(options, queue_);
    checkedOut_ = false;
    Raise();
  }
  void Unplug() {
    if (!device_) return;
    device_->Unplug();
    device_.reset();
    Raise();
  }

 private:
  void Raise() {
    queue_.Post([this] {
      if (handler_) handler_();
    });
  }

  MainThreadQueue& queue_;
  std::function<void()> handler_;
  std::shared_ptr<FuzzDevice> device_;
  bool checkedOut_ = false;
};

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool More() const { return at < size; }
  std::uint8_t Byte() { return at < size ? data[at++] : 0; }
};

std::size_t ImageSize(std::uint8_t pick) {
  // Mostly small images; now and then the sizes around the flow limits, whose runs are long.
  static const std::size_t kLarge[] = {0x5FFFF, 0x60000, 0x60000 + 4097, 0x60000 + 255};
  if (pick < 248) return (pick * 37u) % 5200;
  return kLarge[pick % 4];
}

const std::filesystem::path& Dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("lumiset-fuzz-form-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

bool IsEnding(const std::string& t) {
  return StartsWith(t, text::DonePrefix) || StartsWith(t, text::ErrorPrefix) ||
         t == text::BoardNotFound || t == text::TimeOut || t == text::DeviceLost ||
         t == text::DeviceNotResponding;
}

class Run {
 public:
  explicit Run(Input& in) : in_(in) {
    options_.Variant = in_.Byte() % 3;
    const std::uint8_t knobs = in_.Byte();
    options_.BoardAfter = knobs % 4;        // 0: the board never shows
    options_.MaskAfter = (knobs >> 2) % 3;  // 0: no channel ever shows
    const std::uint8_t mask = in_.Byte();
    options_.Mask = mask & 0x0F;
    if ((mask >> 4) % 5 != 0) options_.BadChannel = (mask >> 4) % 5;

    // fw0.BIN; fw1.BIN, which may share a prefix with it; fw.txt, which Start refuses.
    const std::vector<std::uint8_t> first = testing::Pattern(ImageSize(in_.Byte()), in_.Byte());
    std::vector<std::uint8_t> second = first;
    const std::uint8_t how = in_.Byte();
    const std::uint8_t where = in_.Byte();
    if (how % 3 == 0 && !second.empty()) {
      second[second.size() * where / 256] ^= 0x5A;
    } else if (how % 3 == 1) {
      const std::size_t longer = second.size() + where % 64;
      second.resize(longer >= 32 ? longer - 32 : 0, 0x11);
    } else {
      second = testing::Pattern(ImageSize(where), how);
    }
    files_ = {(Dir() / "fw0.BIN").string(), (Dir() / "fw1.BIN").string(),
              (Dir() / "fw.txt").string()};
    WriteFile(files_[0], first);
    WriteFile(files_[1], second);
    WriteFile(files_[2], first);

    Trace() = "variant " + std::to_string(options_.Variant) + ", images of " +
              std::to_string(first.size()) + " and " + std::to_string(second.size()) + " bytes: ";
    dialogs_.onShow = [this](const testing::Shown& s) { OnShown(s); };
    form_ = std::make_unique<TMainForm>(hid_, queue_, clock_, dialogs_, format_, "fuzz");
    form_->FormCreate();
    hid_.Plug(options_);
    hid_.Start();
    Settle();
  }

  ~Run() {
    form_.reset();
    queue_.Drain();
  }

  void Play() {
    while (in_.More()) {
      const std::uint8_t op = in_.Byte();
      Step(op, in_.Byte());
      Settle();
      Trace() += "-> " + std::to_string(form_->Engine.UpdateStep) + " ";
      Check();
    }
    Finish();
  }

 private:
  void Step(std::uint8_t op, std::uint8_t arg) {
    static const char* const kNames[] = {
        "deliver", "deliver", "burst", "lose",  "silent", "version", "fail",    "unplug",
        "plug",    "wait",    "link",  "start", "choose", "target",  "rewrite", "remove"};
    Trace() += std::string(kNames[op % 16]) + "(" + std::to_string(arg) + ") ";
    FuzzDevice* device = Linked();
    switch (op % 16) {
      case 0:
      case 1:
        if (device) device->Deliver();
        break;
      case 2:  // a burst of exchanges
        for (int i = 0; i < 1 + arg * 16 && device && device->Deliver(); ++i) Settle();
        break;
      case 3:
        if (device) device->LoseAnswer();
        break;
      case 4:
        if (device) device->SetSilent(arg & 1);
        break;
      case 5:
        if (device) device->SendVersion();
        break;
      case 6:
        if (device && ReaderAlive()) device->FailNextRead();
        break;
      case 7: hid_.Unplug(); break;
      case 8: {
        SimOptions o = options_;
        o.Variant = arg % 4 == 3 ? options_.Variant : arg % 4;
        hid_.Plug(o);
        break;
      }
      case 9: Wait(WaitMs(arg)); break;
      case 10: ClickLink(); break;
      case 11: ClickStart(); break;
      case 12: ClickChoose(arg); break;
      case 13:
        if (form_->Controls.TargetSel.Enabled) form_->Controls.TargetSel.ItemIndex = arg % 5;
        break;
      case 14: {  // the file changes on disk (Start reloads it)
        auto bytes = testing::Pattern(ImageSize(arg), arg);
        WriteFile(files_[arg % 2], bytes);
        break;
      }
      default: std::filesystem::remove(files_[arg % 3]); break;
    }
  }

  static std::uint32_t WaitMs(std::uint8_t arg) {
    static const std::uint32_t kWaits[] = {1, 99, 100, 29999, 30000, 30001, 179999, 180000, 180001};
    return arg < 200 ? arg * 250u : kWaits[arg % 9];
  }

  void Wait(std::uint32_t ms) {
    clock_.tick += ms;
    form_->CheckTimers();
  }

  void ClickLink() {
    if (!form_->Controls.LinkBtn.Enabled) return;
    const bool ends = running_;  // a link click while an update runs ends it, silently
    form_->LinkBtnClick();
    if (ends) running_ = false;
  }

  void ClickStart() {
    if (!form_->Controls.ProgBtn.Enabled) return;
    clickingStart_ = true;
    form_->ProgBtnClick();
    clickingStart_ = false;
    if (form_->Controls.ProgBtn.Enabled) return;  // refused, or over at once
    running_ = true;
    const ImageStream& image = form_->Engine.Image;
    image_.assign(image.Data(), image.Data() + image.Size());
    flow_ = ChooseFlow(image.Size(), form_->DeviceVariant).Flow;
  }

  void ClickChoose(std::uint8_t arg) {
    if (!form_->Controls.Button2.Enabled) return;
    dialogs_.choices.clear();
    if (arg % 4 == 3) {
      dialogs_.choices.push_back(std::nullopt);
    } else {
      dialogs_.choices.push_back(files_[arg % 4]);
    }
    choosing_ = true;
    form_->Button2Click();
    choosing_ = false;
  }

  void OnShown(const testing::Shown& s) {
    Trace() += "[" + s.text + "] ";
    if (s.kind == testing::Shown::General && !choosing_) Fail("an error escaped: " + s.text);
    if (!IsEnding(s.text)) return;
    if (clickingStart_) {
      // The first step ended the update at once: never with a success.
      if (StartsWith(s.text, text::DonePrefix)) Fail("\"Process Done!!\" before any answer");
      return;
    }
    if (!running_) Fail("\"" + s.text + "\" with no update running");
    running_ = false;
    if (StartsWith(s.text, text::DonePrefix)) CheckDone();
  }

  void CheckDone() {
    auto* device = dynamic_cast<FuzzDevice*>(form_->ActiveDevice.get());
    if (!device) Fail("\"Process Done!!\" with no device");
    const SimModel& m = device->Model();
    bool ok = false;
    switch (flow_) {
      case FlowKind::A: {
        const auto& got = m.McuImage();
        ok = got.size() >= image_.size() && std::equal(image_.begin(), image_.end(), got.begin());
        break;
      }
      case FlowKind::B: ok = m.LoadImage() == image_; break;
      case FlowKind::C:
      case FlowKind::D: ok = m.ChannelImage() == image_; break;
    }
    if (!ok) Fail("\"Process Done!!\" but the device does not hold the image Start loaded");
  }

  void Check() {
    const auto& c = form_->Controls;
    if (!running_ && !c.ProgBtn.Enabled) Fail("Start left disabled with no update running");
    if (running_ && c.ProgBtn.Enabled) {
      Fail("an update ended without a message");
    }
  }

  void Finish() {
    Trace() += "| then every answer: ";
    // Whatever the update still asks for, it gets: every answer, and time.
    for (int round = 0; running_; ++round) {
      if (round > 40000) Fail("an update never ends");
      FuzzDevice* device = Linked();
      if (device && device->Waiting()) {
        device->Deliver();
      } else {
        Trace() += "(wait 30001) ";
        Wait(30001);
      }
      Settle();
      Check();
    }
    if (!form_->Controls.ProgBtn.Enabled || form_->Controls.ProgBtn.Caption != text::Start) {
      Fail("the window is not idle at the end");
    }
  }

  bool ReaderAlive() const { return form_->ReaderThread && !form_->ReaderThread->Finished(); }

  FuzzDevice* Linked() const {
    if (!ReaderAlive()) return nullptr;
    return static_cast<FuzzDevice*>(form_->ReaderThread->Device().get());
  }

  // Runs the main loop until the reader waits for a report that is not there, or has ended.
  void Settle() {
    auto settled = [this] {
      FuzzDevice* device = Linked();
      return !device || device->Settled();
    };
    for (;;) {
      if (!queue_.DrainUntil(settled, std::chrono::seconds(20))) Fail("the hand-over is stuck");
      if (queue_.Drain() == 0 && settled()) break;
    }
  }

  Input& in_;
  SimOptions options_;
  std::vector<std::string> files_;
  MainThreadQueue queue_;
  testing::FakeClock clock_;
  testing::RecordingDialogs dialogs_;
  CLocaleDateTimeFormat format_;
  FuzzController hid_{queue_};
  std::unique_ptr<TMainForm> form_;

  bool running_ = false;
  bool clickingStart_ = false;
  bool choosing_ = false;
  std::vector<std::uint8_t> image_;
  FlowKind flow_ = FlowKind::A;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  Run run(in);
  run.Play();
  return 0;
}
