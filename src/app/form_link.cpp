// TMainForm's link: finding a supported device, Connect and DisConnect, the reader, a device
// that goes away, and closing the window. Ending a link never runs other handlers.
#include <string>
#include <utility>
#include <vector>

#include "app/form_guarded.h"
#include "app/main_form.h"
#include "update/texts.h"

namespace lumiset {

bool TMainForm::MatchProductId(std::uint16_t productId) {
  const int variant = VariantOfProductId(productId);
  if (variant < 0) return false;
  DeviceVariant = variant;
  return true;
}

void TMainForm::HidCtlDeviceChange() {
  Guarded([&] {
    Controls.LinkBtn.Enabled = false;
    Controls.LinkBtn.Caption = text::Connect;
    IsLinked = false;
    hidCtl_.Enumerate(
        [this](HidDevice& device, int index) { return HidCtlEnumerate(device, index); });
  });
}

bool TMainForm::HidCtlEnumerate(HidDevice& device, int /*index*/) {
  const HidAttributes a = device.Attributes();
  if (a.VendorID != kVendorId) return true;
  if (!MatchProductId(a.ProductID)) return true;
  Controls.LinkBtn.Enabled = true;
  return false;
}

void TMainForm::LinkBtnClick() {
  Guarded([&] {
    Engine.ClearDiagText();
    Controls.Timer1.Enabled = false;
    if (IsLinked) {
      DisconnectBranch();
    } else {
      ConnectBranch();
    }
  });
}

void TMainForm::ConnectBranch() {
  // A link a device change left behind (the caption already says "Connect") ends first, so
  // its device can be checked out again and no reader outlives it.
  if (ReaderThread || ActiveDevice) DisconnectBranch();
  Engine.Pending.reset();
  ReapRetired();

  Controls.LinkBtn.Caption = text::DisConnect;
  IsLinked = true;
  ActiveDevice = hidCtl_.CheckOutByID(kVendorId, ProductIdOfVariant(DeviceVariant));
  auto refuse = [&](const std::string& why) {
    if (ActiveDevice) hidCtl_.CheckIn(ActiveDevice);
    ActiveDevice = nullptr;
    Controls.LinkBtn.Caption = text::Connect;
    IsLinked = false;
    dialogs_.ShowError(why);
  };
  if (!ActiveDevice) {
    const std::string why = hidCtl_.CheckOutError();
    refuse(why.empty() ? text::DeviceNotFound : why);
    return;
  }
  const HidCaps caps = ActiveDevice->Caps();
  if (caps.InputReportByteLength > kReportBufferSize ||
      caps.OutputReportByteLength > kReportBufferSize ||
      caps.OutputReportByteLength < layout::MinOutputReport || caps.InputReportByteLength < 2) {
    refuse("Device not supported: its reports are " + std::to_string(caps.InputReportByteLength) +
           " bytes in and " + std::to_string(caps.OutputReportByteLength) +
           " bytes out; this program handles 2 to 2049 bytes in and 13 to 2049 bytes out");
    return;
  }
  ++linkId_;
  linkVariant_ = DeviceVariant;
  answerSince_.reset();
  linkedAt_ = clock_.TickCount();
  lastIdleReport_.reset();
  idlePeriod_.reset();
  quiet_.reset();
  timeoutLook_.reset();
  if (DeviceVariant == 1 || DeviceVariant == 2) {
    Engine.UpdateStep = 200;
    Controls.TargetSel.Enabled = false;
  }
  const HidAttributes a = ActiveDevice->Attributes();
  Engine.AddDiagLine("VID:%04X PID:%04X", static_cast<unsigned>(a.VendorID),
                     static_cast<unsigned>(a.ProductID));
  Engine.AddDiagLine("Dev->Caps.OutputReportByteLength:%04X",
                     static_cast<unsigned>(caps.OutputReportByteLength));
  ReaderThread = std::make_unique<TDevInThread>(
      ActiveDevice, Engine.InReport.data(), Engine.InReport.size(), queue_,
      TDevInThread::Handlers{[this](bool stale) { OnReport(stale); }, [this] { OnReadFailed(); },
                             [this](std::uint64_t probe) { OnQuiet(probe); }});
}

bool TMainForm::UpdateOnThisLink() const {
  return Engine.UpdateRunning() && ReaderThread && updateLink_ == linkId_;
}

// Any handler may run inside another's dialog (a window's modal box runs the event loop), so
// ending a link never runs other handlers and never frees what an outer frame still uses: the
// reader runs no hand-over once stopped (one already queued is dropped: a report handed over
// after its link ended answers nothing), and a reader stopped from inside its own hand-over is
// kept, with its device, until that hand-over has returned and the thread has ended.
void TMainForm::StopReader() {
  if (!ReaderThread) return;
  std::unique_ptr<TDevInThread> reader = std::move(ReaderThread);
  if (!reader->Stop()) retired_.push_back({std::move(reader), false});
}

void TMainForm::ReleaseDevice() {
  if (!ActiveDevice) return;
  const std::shared_ptr<HidDevice> device = std::move(ActiveDevice);
  ActiveDevice = nullptr;
  // The reader comes first: a device whose reader is still ending is given back after it.
  for (Retired& r : retired_) {
    if (r.Reader->Device() == device) {
      r.CheckIn = true;
      return;
    }
  }
  hidCtl_.CheckIn(device);
}

void TMainForm::ReapRetired() {
  std::vector<Retired> ended;
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (it->Reader->InHandOver() || !it->Reader->Finished()) {
      ++it;
      continue;
    }
    ended.push_back(std::move(*it));
    it = retired_.erase(it);
  }
  for (Retired& r : ended) {
    r.Reader->Stop();  // joins a thread that has returned
    if (r.CheckIn) hidCtl_.CheckIn(r.Reader->Device());
  }
}

void TMainForm::EndLink() {
  Engine.Pending.reset();
  quiet_.reset();
  timeoutLook_.reset();
  StopReader();
  ReleaseDevice();
}

void TMainForm::DisconnectBranch() {
  answerSince_.reset();
  quiet_.reset();
  timeoutLook_.reset();
  Engine.Pending.reset();
  Controls.LinkBtn.Caption = text::Connect;
  IsLinked = false;
  StopReader();
  Controls.TargetSel.Enabled = true;
  ReleaseDevice();
  Engine.RestoreStartButton();
  Engine.SetBarColour(0);
}

void TMainForm::OnReadFailed() {
  // The device went away or the read broke: that is no answer. The reader ends as soon as
  // this returns, so the link is ended just after, outside the hand-over.
  queue_.Post([this, alive = alive_, link = linkId_] {
    if (*alive) LostLink(link);
  });
}

void TMainForm::LostLink(std::uint64_t link) {
  Guarded([&] {
    if (link != linkId_ || !ReaderThread) return;  // already ended another way
    // A running flow ends here instead of stalling or judging stale bytes.
    const bool running = UpdateOnThisLink();
    if (running) {
      Controls.Timer1.Enabled = false;
      Engine.UpdateStep = 0;
    }
    // Let go of the device completely, so Start says there is no link and Connect can link
    // it again once it is back.
    DisconnectBranch();
    if (running) dialogs_.ShowError(text::DeviceLost);
  });
}

void TMainForm::Close() {
  EndLink();
  ReapRetired();
}

}  // namespace lumiset
