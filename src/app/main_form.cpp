#include "app/main_form.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "image/image_stream.h"
#include "update/texts.h"

namespace lumiset {

namespace {

std::int32_t ClampToInt32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::string AppTitleFromProgramPath(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  name = name.substr(0, name.find('.'));
  for (std::size_t i = 1; i < name.size(); ++i) {
    name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  return name;
}

std::string WithFullStop(const std::string& message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

TMainForm::TMainForm(HidController& hidCtl, MainThreadQueue& queue, Clock& clock, Dialogs& dialogs,
                     const DateTimeFormat& dateFormat, std::string appTitle)
    : Engine(Controls, *this, clock, dialogs, dateFormat),
      hidCtl_(hidCtl),
      queue_(queue),
      clock_(clock),
      dialogs_(dialogs),
      dateFormat_(dateFormat),
      appTitle_(std::move(appTitle)) {
  hidCtl_.SetDeviceChangeHandler([this] { HidCtlDeviceChange(); });
}

TMainForm::~TMainForm() {
  hidCtl_.SetDeviceChangeHandler(nullptr);
  EndLink();
}

template <class F>
void TMainForm::Guarded(F&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    dialogs_.ShowGeneralError(appTitle_, WithFullStop(e.what()));
  } catch (...) {
    dialogs_.ShowGeneralError(appTitle_, "");
  }
  Changed();
}

void TMainForm::Changed() {
  if (OnChanged) OnChanged();
}

// ---------------------------------------------------------------- writes to the device

std::uint16_t TMainForm::OutputReportByteLength() {
  return ActiveDevice ? ActiveDevice->Caps().OutputReportByteLength : 0;
}

std::uint32_t TMainForm::WriteReport(const std::uint8_t* report, std::size_t length) {
  if (!ActiveDevice) return 0;
  return static_cast<std::uint32_t>(ActiveDevice->Write(report, length));
}

// ---------------------------------------------------------------- start-up, image, Start

void TMainForm::FormCreate() {
  Guarded([&] {
    Engine.Image.Clear();
    Engine.SetBarColour(0);
  });
}

void TMainForm::Button2Click() {
  Guarded([&] {
    const auto name = dialogs_.ChooseFile(OpenDialog1.Filter, OpenDialog1.FileName);
    if (!name) return;
    OpenDialog1.FileName = *name;
    Engine.Image.Clear();
    try {
      Engine.Image.LoadFromFile(*name);
    } catch (const std::bad_alloc&) {
      Engine.Image.Clear();
      throw ImageLoadError("Not enough memory to load " + *name);
    }
    Controls.FileLabel.Caption = *name;
    ShowImageSummary();
  });
}

void TMainForm::ShowImageSummary() {
  const auto entry = FindFileEntry(OpenDialog1.FileName);
  if (!entry) {
    Controls.DateLabel.Caption.clear();
    Controls.SizeLabel.Caption.clear();
    return;
  }
  if ((entry->Attributes & ~attr::SummaryMask) == 0) {
    Controls.DateLabel.Caption = EntryDateText(entry->LastWrite, dateFormat_);
    Controls.SizeLabel.Caption = EntrySizeText(entry->Size);
  }
  Engine.ImageChecksum = ImageChecksumOf(Engine.Image);
  Controls.CksLabel.Caption = ChecksumText(Engine.ImageChecksum);
}

void TMainForm::ProgBtnClick() {
  Guarded([&] {
    if (!HasBinExtension(OpenDialog1.FileName)) {
      dialogs_.ShowMessage(text::FileFormatError);
      return;
    }
    if (!ActiveDevice) {
      dialogs_.ShowMessage(text::DeviceNotLinked);
      return;
    }
    try {
      Engine.Image.Clear();
      Engine.Image.LoadFromFile(OpenDialog1.FileName);
    } catch (const std::exception&) {  // a failed open or read, or no memory
      Engine.Image.Clear();
      dialogs_.ShowMessage(text::FailedToLoad);
      return;
    }
    // Writing nothing and reporting success would let a truncated build pass as good.
    if (Engine.Image.Size() == 0) {
      dialogs_.ShowMessage(text::FileNotCorrect);
      return;
    }
    Controls.TargetSel.Enabled = false;
    ShowImageSummary();

    const std::uint64_t size = Engine.Image.Size();
    ProgressBarState& bar = Controls.ProgressBar1;
    bar.SetPosition(0);
    bar.SetMax(ClampToInt32(static_cast<std::int64_t>(
        std::min<std::uint64_t>(size + size / 10, std::numeric_limits<std::int32_t>::max()))));
    bar.SetMin(ClampToInt32(-static_cast<std::int64_t>(
        std::min<std::uint64_t>(size / 10, std::numeric_limits<std::int32_t>::max()))));

    const FlowChoice choice = ChooseFlow(size, DeviceVariant);
    if (choice.Refusal == FlowRefusal::FileNotCorrect) {
      dialogs_.ShowMessage(text::FileNotCorrect);
      return;
    }
    if (choice.Refusal == FlowRefusal::FileTooLarge) {
      // Nothing disabled the target group on this variant's link, so it comes back.
      Controls.TargetSel.Enabled = true;
      dialogs_.ShowMessage(text::FileTooLarge);
      return;
    }
    RadioGroupState& target = Controls.TargetSel;
    if (choice.Flow == FlowKind::A || choice.Flow == FlowKind::C) {
      target.ItemIndex = 4;  // MCU
    } else if (choice.Flow == FlowKind::B && target.ItemIndex == 4) {
      target.ItemIndex = 0;  // CH 1
    }
    Engine.UpdateStep = choice.FirstStep;
    Controls.ProgBtn.Enabled = false;
    Controls.ProgBtn.Caption = text::Downloading;
    Engine.StartTick = clock_.TickCount();
    Engine.RunUpdateStep();
  });
}

void TMainForm::TntButton1Click() {
  Guarded([&] {
    if (ActiveDevice) Engine.SendTestReport();
  });
}

// ---------------------------------------------------------------- discovery and connection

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
  if (DeviceVariant == 1 || DeviceVariant == 2) {
    Engine.UpdateStep = 200;
    Controls.TargetSel.Enabled = false;
  }
  const HidAttributes a = ActiveDevice->Attributes();
  Engine.AddDiagLine("VID:%04X PID:%04X", static_cast<unsigned>(a.VendorID),
                     static_cast<unsigned>(a.ProductID));
  Engine.AddDiagLine("Dev->Caps.OutputReportByteLength:%04X",
                     static_cast<unsigned>(caps.OutputReportByteLength));
  ReaderThread = std::make_unique<TDevInThread>(ActiveDevice, Engine.InReport.data(),
                                                Engine.InReport.size(), queue_,
                                                TDevInThread::Handlers{[this] {
                                                                         Engine.RunUpdateStep();
                                                                         Changed();
                                                                       },
                                                                       [this] { OnReadFailed(); }});
}

void TMainForm::StopReader() {
  if (!ReaderThread) return;
  ReaderThread->Terminate();
  ReaderThread->WaitFor();  // a hand-over already posted still runs in here
  ReaderThread.reset();
}

void TMainForm::ReleaseDevice() {
  if (ActiveDevice) hidCtl_.CheckIn(ActiveDevice);
  ActiveDevice = nullptr;
}

void TMainForm::EndLink() {
  StopReader();
  ReleaseDevice();
}

void TMainForm::DisconnectBranch() {
  Controls.LinkBtn.Caption = text::Connect;
  IsLinked = false;
  StopReader();
  Controls.TargetSel.Enabled = true;
  ReleaseDevice();
  Engine.RestoreStartButton();
  Engine.SetBarColour(0);
}

void TMainForm::OnReadFailed() {
  // The device went away or the read broke: that is no answer. A running flow ends here
  // instead of stalling or judging stale bytes.
  if (Engine.UpdateRunning()) {
    Controls.Timer1.Enabled = false;
    dialogs_.ShowError(text::DeviceLost);
    Engine.UpdateStep = 0;
    Engine.RestoreStartButton();
    Controls.TargetSel.Enabled = true;
  }
  Changed();
}

void TMainForm::Timer1Timer() {
  Guarded([&] {
    Engine.ClearDiagText();
    Controls.Timer1.Enabled = false;
    // The link the time-out was armed for ends, even when a device change cleared IsLinked.
    DisconnectBranch();
    dialogs_.ShowError(text::TimeOut);
  });
}

void TMainForm::CheckTimers() {
  if (MsUntilTimer() == 0) Timer1Timer();
}

std::int64_t TMainForm::MsUntilTimer() {
  const TimerState& t = Controls.Timer1;
  if (!t.Enabled) return -1;
  const std::uint32_t elapsed = clock_.TickCount() - t.EnabledAt;
  return elapsed >= t.Interval ? 0 : static_cast<std::int64_t>(t.Interval - elapsed);
}

void TMainForm::Close() {
  EndLink();
}

}  // namespace lumiset
