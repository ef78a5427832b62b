// The Windows HID backend under Wine, against the fake hidraw devices that the Linux host
// process set up (testbed_layout.h): discovery, lengths and the report-ID byte, flow A end to
// end, flow D through its first blocks, a departure mid-flow, a device that cannot be opened.
// Every wait has a time-out and says what it waited for.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "app/main_form.h"
#include "app/preset_file_dialogs.h"
#include "gui/win32/win32_window.h"
#include "image/file_name.h"
#include "link/windows/windows_hid.h"
#include "support/harness.h"
#include "testbed_layout.h"
#include "update/commands.h"
#include "update/texts.h"

namespace lumiset::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace layout_ = lumiset::layout;

// Wine's HID bus brings the devices up a moment after the program starts.
// The fake devices of our vendor, once all are up (or the one product asked for). Once they
// failed to come up, later cases do not wait again.
std::vector<WindowsHidInfo> WaitForTestbed(std::uint16_t product = 0) {
  static bool missing = false;
  const auto deadline = std::chrono::steady_clock::now() + (missing ? 0s : 30s);
  for (;;) {
    std::vector<WindowsHidInfo> ours;
    for (WindowsHidInfo& info : EnumerateHidInterfaces()) {
      if (info.Attributes.VendorID == wine::kVendor) ours.push_back(std::move(info));
    }
    const bool wanted = product == 0 ? ours.size() >= static_cast<std::size_t>(wine::kDevices)
                                     : std::any_of(ours.begin(), ours.end(), [&](const auto& i) {
                                         return i.Attributes.ProductID == product;
                                       });
    if (wanted) return ours;
    if (std::chrono::steady_clock::now() > deadline) {
      missing = true;
      return ours;
    }
    std::this_thread::sleep_for(50ms);
  }
}

const WindowsHidInfo* Find(const std::vector<WindowsHidInfo>& list, std::uint16_t product) {
  for (const WindowsHidInfo& info : list) {
    if (info.Attributes.ProductID == product) return &info;
  }
  return nullptr;
}

// Every report that crossed the link, as the core saw it.
struct Wire {
  std::mutex mutex;
  std::vector<Bytes> out;
  std::vector<Bytes> in;

  std::size_t OutCount() {
    std::lock_guard lock(mutex);
    return out.size();
  }
};

class RecordingDevice final : public HidDevice {
 public:
  RecordingDevice(std::shared_ptr<HidDevice> inner, Wire& wire)
      : inner_(std::move(inner)), wire_(wire) {}
  HidAttributes Attributes() const override { return inner_->Attributes(); }
  HidCaps Caps() const override { return inner_->Caps(); }
  std::string Path() const override { return inner_->Path(); }
  std::size_t Write(const std::uint8_t* report, std::size_t length) override {
    {
      std::lock_guard lock(wire_.mutex);
      wire_.out.emplace_back(report, report + length);
    }
    return inner_->Write(report, length);
  }
  bool StartRead(std::uint8_t* buffer, std::size_t length) override {
    buffer_ = buffer;
    length_ = length;
    return inner_->StartRead(buffer, length);
  }
  ReadWait WaitRead(std::chrono::milliseconds timeout) override {
    const ReadWait result = inner_->WaitRead(timeout);
    if (result == ReadWait::Completed) {
      std::lock_guard lock(wire_.mutex);
      wire_.in.emplace_back(buffer_, buffer_ + length_);
    }
    return result;
  }
  void CancelRead() override { inner_->CancelRead(); }
  void InterruptWait() override { inner_->InterruptWait(); }

  const std::shared_ptr<HidDevice> inner_;

 private:
  Wire& wire_;
  std::uint8_t* buffer_ = nullptr;
  std::size_t length_ = 0;
};

// Shows the window only the device of one product, so each case links the device it is about.
class RecordingController final : public HidController {
 public:
  RecordingController(HidController& inner, Wire& wire, std::uint16_t product)
      : inner_(inner), wire_(wire), product_(product) {}
  void Enumerate(const std::function<bool(HidDevice&, int)>& fn) override {
    int index = 0;
    inner_.Enumerate(
        [&](HidDevice& d, int) { return d.Attributes().ProductID != product_ || fn(d, index++); });
  }
  std::shared_ptr<HidDevice> CheckOutByID(std::uint16_t vendorId,
                                          std::uint16_t productId) override {
    auto device = inner_.CheckOutByID(vendorId, productId);
    return device ? std::make_shared<RecordingDevice>(device, wire_) : nullptr;
  }
  std::string CheckOutError() const override { return inner_.CheckOutError(); }
  void CheckIn(const std::shared_ptr<HidDevice>& device) override {
    auto recording = std::dynamic_pointer_cast<RecordingDevice>(device);
    inner_.CheckIn(recording ? recording->inner_ : device);
  }
  void SetDeviceChangeHandler(std::function<void()> handler) override {
    inner_.SetDeviceChangeHandler(std::move(handler));
  }
  void Start() override { inner_.Start(); }

 private:
  HidController& inner_;
  Wire& wire_;
  const std::uint16_t product_;
};

// The headless window on the Windows backend; the fake clock makes the flows' waits free.
struct Window {
  explicit Window(std::uint16_t product) : hid(queue), recording(hid, wire, product) {
    form = std::make_unique<TMainForm>(recording, queue, clock, dialogs, dateFormat,
                                       "lumiset-updater");
    form->FormCreate();
    hid.Start();
    queue.Drain();
  }
  ~Window() { form.reset(); }

  // Runs hand-overs until pred holds; the flows' fixed waits, Start's hold for an idle report
  // and the quiet time after a decisive answer are passed at once on the fake clock (the
  // reader's last look at the device then answers for real).
  bool RunUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (queue.DrainUntil(pred, 100ms)) return true;
      if (const std::int64_t quiet = form ? form->MsUntilQuietEnds() : -1; quiet >= 0) {
        clock.tick += static_cast<std::uint32_t>(quiet);
        form->CheckTimers();
        continue;
      }
      if (form && form->Engine.Waiting()) {
        clock.tick += static_cast<std::uint32_t>(form->Engine.MsUntilSend());
        form->CheckTimers();
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }
  void ChooseImage(const Bytes& bytes) {
    dialogs.choices.push_back(dir.Write("fw.BIN", bytes));
    form->Button2Click();
  }
  bool Ended() { return form->Engine.UpdateStep == 0 || !dialogs.shown.empty(); }

  TempDir dir;
  MainThreadQueue queue;
  FakeClock clock;
  RecordingDialogs dialogs;
  CLocaleDateTimeFormat dateFormat;
  WindowsHidController hid;
  Wire wire;
  RecordingController recording;
  std::unique_ptr<TMainForm> form;
};

// Every report went out and came back whole, report ID 0 first.
void ExpectWholeReports(Wire& wire, std::size_t out, std::size_t in) {
  std::lock_guard lock(wire.mutex);
  ASSERT_FALSE(wire.out.empty());
  ASSERT_FALSE(wire.in.empty());
  for (const Bytes& r : wire.out) {
    EXPECT_EQ(r.size(), out);
    EXPECT_EQ(r[0], 0);
  }
  for (const Bytes& r : wire.in) {
    EXPECT_EQ(r.size(), in);
    EXPECT_EQ(r[0], 0);
  }
}

TEST(WineHid, ListsTheFakeDevicesWithIdsLengthsAndStrings) {
  const auto list = WaitForTestbed();
  ASSERT_EQ(list.size(), static_cast<std::size_t>(wine::kDevices))
      << "the fake devices never came up";
  struct Case {
    std::uint16_t product;
    int variant;
    std::uint16_t length;
  } cases[] = {{wine::kFlowAProduct, 0, 65},
               {wine::kFlowDProduct, 1, 1025},
               {wine::kUnplugProduct, 2, 1025},
               {wine::kVanishProduct, -1, 65}};
  for (const Case& c : cases) {
    const WindowsHidInfo* info = Find(list, c.product);
    ASSERT_NE(info, nullptr) << std::hex << c.product;
    EXPECT_EQ(VariantOfProductId(info->Attributes.ProductID), c.variant);
    EXPECT_EQ(info->Caps.InputReportByteLength, c.length) << std::hex << c.product;
    EXPECT_EQ(info->Caps.OutputReportByteLength, c.length) << std::hex << c.product;
    EXPECT_NE(info->Path.find("vid_0416"), std::string::npos) << info->Path;
    // Wine takes the product string from the hid device's name; it makes up a serial.
    EXPECT_EQ(info->Product, "Fake Updater Target");
    std::printf("%s serial \"%s\"\n", info->Path.c_str(), info->Serial.c_str());
  }

  // The controller lists them too and raises the first device change after Start.
  MainThreadQueue queue;
  WindowsHidController hid(queue);
  int changes = 0;
  hid.SetDeviceChangeHandler([&] { ++changes; });
  hid.Start();
  ASSERT_TRUE(queue.DrainUntil([&] { return changes >= 1; }, 10s));
  int supported = 0;
  hid.Enumerate([&](HidDevice& d, int) {
    if (d.Attributes().VendorID == wine::kVendor &&
        VariantOfProductId(d.Attributes().ProductID) >= 0)
      ++supported;
    return true;
  });
  EXPECT_EQ(supported, 3);
  std::printf("device changes seen by %s\n",
              hid.WatchMode() == DeviceWatch::Mode::Notification ? "notification" : "polling");
}

TEST(WineHid, FlowARunsEndToEndWith65ByteReports) {
  ASSERT_NE(Find(WaitForTestbed(wine::kFlowAProduct), wine::kFlowAProduct), nullptr);
  Window w(wine::kFlowAProduct);
  ASSERT_TRUE(w.RunUntil([&] { return w.form->Controls.LinkBtn.Enabled; }, 10s));
  w.form->LinkBtnClick();
  ASSERT_TRUE(w.form->IsLinked) << (w.dialogs.shown.empty() ? "" : w.dialogs.shown[0].text);
  ASSERT_EQ(w.form->ActiveDevice->Attributes().ProductID, wine::kFlowAProduct);
  w.ChooseImage(Pattern(1000));
  w.form->ProgBtnClick();
  ASSERT_TRUE(w.RunUntil([&] { return w.Ended(); })) << "flow A did not end within 60 s";
  ASSERT_EQ(w.dialogs.shown.size(), 1u);
  EXPECT_EQ(w.dialogs.shown[0].kind, Shown::Information);
  EXPECT_TRUE(std::regex_match(w.dialogs.shown[0].text, std::regex(R"(Process Done!! \[ \d+s \])")))
      << w.dialogs.shown[0].text;
  EXPECT_EQ(w.wire.OutCount(), 3u + (1000 + 47) / 48);  // open, 0x82, 21 chunks, checksum
  ExpectWholeReports(w.wire, 65, 65);
  w.form->LinkBtnClick();
  EXPECT_FALSE(w.form->IsLinked);
}

// Many round trips in a row, each answer awaited: none may go missing. LUMISET_WINE_ROUND_TRIPS
// sets how many (about; flow A sends one 48-byte chunk per round trip), for longer runs.
TEST(WineHid, ManyRoundTripsLoseNoAnswer) {
  std::size_t trips = 500;
  if (const char* n = std::getenv("LUMISET_WINE_ROUND_TRIPS")) trips = std::strtoul(n, nullptr, 10);
  trips = std::clamp<std::size_t>(trips, 10, 8000);
  ASSERT_NE(Find(WaitForTestbed(wine::kFlowAProduct), wine::kFlowAProduct), nullptr);
  Window w(wine::kFlowAProduct);
  ASSERT_TRUE(w.RunUntil([&] { return w.form->Controls.LinkBtn.Enabled; }, 10s));
  w.form->LinkBtnClick();
  ASSERT_TRUE(w.form->IsLinked);
  w.ChooseImage(Pattern(trips * 48, 11));
  const auto start = std::chrono::steady_clock::now();
  w.form->ProgBtnClick();
  ASSERT_TRUE(w.RunUntil([&] { return w.Ended(); }, 240s))
      << "stuck after " << w.wire.OutCount() << " reports out, " << w.wire.in.size() << " in";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  ASSERT_EQ(w.dialogs.shown.size(), 1u);
  EXPECT_EQ(w.dialogs.shown[0].kind, Shown::Information) << w.dialogs.shown[0].text;
  std::printf("%zu round trips in %lld ms\n", w.wire.OutCount(), static_cast<long long>(ms));
  w.form->LinkBtnClick();
}

TEST(WineHid, FlowDSendsItsFirstBlocksWith1025ByteReports) {
  ASSERT_NE(Find(WaitForTestbed(wine::kFlowDProduct), wine::kFlowDProduct), nullptr);
  Window w(wine::kFlowDProduct);
  ASSERT_TRUE(w.RunUntil([&] { return w.form->Controls.LinkBtn.Enabled; }, 10s));
  w.form->LinkBtnClick();
  ASSERT_TRUE(w.form->IsLinked) << (w.dialogs.shown.empty() ? "" : w.dialogs.shown[0].text);
  ASSERT_EQ(w.form->ActiveDevice->Attributes().ProductID, wine::kFlowDProduct);
  const Bytes image = Pattern(0x60000, 7);
  w.ChooseImage(image);
  w.form->ProgBtnClick();
  constexpr std::size_t kBlocks = 24;
  auto blocks = [&] {
    std::lock_guard lock(w.wire.mutex);
    return std::count_if(w.wire.out.begin(), w.wire.out.end(), [](const Bytes& r) {
      return GetLe32(&r[layout_::WordCode]) == static_cast<std::uint32_t>(Command::CmdChannelData);
    });
  };
  ASSERT_TRUE(w.RunUntil([&] { return blocks() >= static_cast<long>(kBlocks) || w.Ended(); }))
      << "only " << blocks() << " blocks within 60 s";
  ASSERT_TRUE(w.dialogs.shown.empty()) << w.dialogs.shown[0].text;
  w.form->LinkBtnClick();  // ends the link mid-image
  EXPECT_FALSE(w.form->IsLinked);

  ExpectWholeReports(w.wire, 1025, 1025);
  // Each block carries its offset and the image bytes from there, in order.
  std::lock_guard lock(w.wire.mutex);
  std::uint32_t next = 0;
  for (const Bytes& r : w.wire.out) {
    if (GetLe32(&r[layout_::WordCode]) != static_cast<std::uint32_t>(Command::CmdChannelData))
      continue;
    ASSERT_EQ(GetLe32(&r[layout_::WordArg]), next);
    ASSERT_TRUE(std::equal(r.begin() + layout_::WordData,
                           r.begin() + layout_::WordData + layout_::WordChunk,
                           image.begin() + next))
        << "block at " << next;
    next += layout_::WordChunk;
  }
  EXPECT_GE(next, kBlocks * layout_::WordChunk);
  // Every block was answered before the next went out.
  EXPECT_GE(w.wire.in.size() + 1, w.wire.out.size());
}

// The Win32 window on the real backend: Connect becomes usable on the device's arrival (the
// controller's first device change), and the device pulled in the middle of flow D ends the
// update in "Device lost!!", read back from the window's own controls.
TEST(WineHid, TheWindowConnectsOnArrivalAndSaysDeviceLostOnDeparture) {
  ASSERT_NE(Find(WaitForTestbed(wine::kUnplugProduct), wine::kUnplugProduct), nullptr);
  TempDir dir;
  MainThreadQueue queue;
  SystemClock clock;
  RecordingDialogs dialogs;
  PresetFileDialogs files(dialogs);
  CLocaleDateTimeFormat dateFormat;
  WindowsHidController hid(queue);
  Wire wire;
  RecordingController recording(hid, wire, wine::kUnplugProduct);
  TMainForm form(recording, queue, clock, files, dateFormat, "lumiset-updater");
  Win32Window window(form, queue, &files, GetModuleHandleW(nullptr));
  form.FormCreate();
  window.Render();
  ShowWindow(window.Handle(), SW_SHOWNORMAL);
  const HWND link = window.Control("LinkBtn");
  ASSERT_FALSE(IsWindowEnabled(link));
  hid.Start();
  auto pump = [&](const std::function<bool()>& pred, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      MSG msg{};
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (window.PreTranslate(msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
  };
  ASSERT_TRUE(pump([&] { return IsWindowEnabled(link) != FALSE; }, 10s));
  SendMessageW(link, BM_CLICK, 0, 0);
  ASSERT_TRUE(form.IsLinked) << (dialogs.shown.empty() ? "" : dialogs.shown[0].text);
  auto text = [&](const char* name) {
    wchar_t buf[256] = {};
    GetWindowTextW(window.Control(name), buf, 256);
    return Utf8FromWide(buf);
  };
  EXPECT_EQ(text("LinkBtn"), "DisConnect");
  dialogs.choices.push_back(dir.Write("fw.BIN", Pattern(0x60000, 3)));
  SendMessageW(window.Control("Button2"), BM_CLICK, 0, 0);
  const HWND start = window.Control("ProgBtn");
  ASSERT_TRUE(IsWindowEnabled(start));
  SendMessageW(start, BM_CLICK, 0, 0);
  // The host pulls the device after it answered a few dozen reports; the failed read ends the
  // flow, the re-enumeration then raises the device change.
  ASSERT_TRUE(pump([&] { return !dialogs.shown.empty() && !IsWindowEnabled(link); }, 60s))
      << "no dialog and device change within 60 s; reports out: " << wire.OutCount();
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].kind, Shown::Error);
  EXPECT_EQ(dialogs.shown[0].text, text::DeviceLost);
  EXPECT_GE(wire.OutCount(), wine::kUnplugAfterAnswers);
  EXPECT_EQ(text("LinkBtn"), "Connect");
  EXPECT_TRUE(IsWindowEnabled(start));
  EXPECT_EQ(text("ProgBtn"), "Start");
  EXPECT_FALSE(window.SleepLockHeld());
  EXPECT_FALSE(form.IsLinked);
}

TEST(WineHid, ADeviceThatCannotBeOpenedSaysWhy) {
  const auto list = WaitForTestbed(wine::kVanishProduct);
  const WindowsHidInfo* vanish = Find(list, wine::kVanishProduct);
  ASSERT_NE(vanish, nullptr);
  WindowsHidDevice device(*vanish);
  std::string error;
  ASSERT_TRUE(device.Open(&error)) << error;
  // Anything written to it makes the host pull it; then it can no longer be opened.
  const Bytes report(65, 0);
  device.Write(report.data(), report.size());
  device.Close();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool opened = true;
  while (opened && std::chrono::steady_clock::now() < deadline) {
    opened = device.Open(&error);
    device.Close();
    if (opened) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(opened) << "the device stayed openable for 20 s";
  std::printf("open error: %s\n", error.c_str());
  EXPECT_NE(error.find(vanish->Path), std::string::npos) << error;
}

}  // namespace
}  // namespace lumiset::testing
