#include "update/update_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "update/diag_text.h"
#include "update/texts.h"

namespace lumiset {

const Rgb BarColours[16] = {
    {0, 120, 215}, {255, 0, 0},   {255, 0, 0},   {0, 128, 0},   {255, 0, 0}, {0, 128, 0},
    {0, 128, 0},   {0, 255, 255}, {255, 0, 0},   {0, 128, 0},   {0, 128, 0}, {0, 255, 255},
    {0, 128, 0},   {0, 255, 255}, {0, 255, 255}, {255, 255, 0},
};

UpdateEngine::UpdateEngine(UpdateControls& controls, OutputPort& port, Clock& clock,
                           Dialogs& dialogs, const DateTimeFormat& dateFormat)
    : c_(controls), port_(port), clock_(clock), dialogs_(dialogs), dateFormat_(dateFormat) {}

// ---------------------------------------------------------------- dispatch

bool UpdateEngine::NamesStep(std::int32_t step) {
  return (step >= 1 && step <= 5) || (step >= 100 && step <= 107) || (step >= 200 && step <= 205) ||
         (step >= 300 && step <= 304);
}

void UpdateEngine::RunUpdateStep() {
  switch (UpdateStep) {
    case 1: return Step1();
    case 2: return Step2();
    case 3: return Step3();
    case 4: return Step4();
    case 5: return Step5();
    case 100: return Step100();
    case 101: return Step101();
    case 102: return Step102();
    case 103: return Step103();
    case 104: return Step104();
    case 105: return Step105();
    case 106: return Step106();
    case 107: return Step107();
    case 200: return Step200();
    case 201: return Step201();
    case 202: return Step202();
    case 203: return Step203();
    case 204: return Step204();
    case 205: return Step205();
    case 300: return Step300();
    case 301: return Step301();
    case 302: return Step302();
    case 303: return Step303();
    case 304: return Step304();
    default: return;  // names no step: nothing is sent, shown or changed
  }
}

// ---------------------------------------------------------------- shared operations

namespace {

// (Position - Min) / (Max - Min) * 100, in extended precision. An empty range (an empty image
// makes Min = Max = 0) has nothing to show a share of: it counts as 0.
long double BarPercent(const ProgressBarState& bar) {
  const std::int64_t span = static_cast<std::int64_t>(bar.Max) - bar.Min;
  if (span <= 0) return 0;
  const std::int64_t done = static_cast<std::int64_t>(bar.Position) - bar.Min;
  return static_cast<long double>(done) / static_cast<long double>(span) * 100.0L;
}

}  // namespace

void UpdateEngine::ShowProgress(std::int32_t position) {
  c_.ProgressBar1.SetPosition(position);
  const auto p = static_cast<long long>(std::trunc(BarPercent(c_.ProgressBar1)));
  c_.PLabel.Caption = std::to_string(p) + " %";
}

void UpdateEngine::ShowFullProgress() {
  c_.ProgressBar1.SetPosition(c_.ProgressBar1.Max);
  c_.PLabel.Caption = "100 %";
}

void UpdateEngine::ShowDoneMessage() {
  const std::uint32_t elapsed = clock_.TickCount() - StartTick;  // right across a wrap
  dialogs_.ShowInformation(text::DonePrefix + std::to_string(elapsed / 1000) + text::DoneSuffix);
}

void UpdateEngine::ShowErrorMessage(std::uint16_t value) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(value));
  dialogs_.ShowError(std::string(text::ErrorPrefix) + digits);
}

void UpdateEngine::EndBoardNotFound() {
  dialogs_.ShowError(text::BoardNotFound);
  c_.ProgressBar1.SetPosition(c_.ProgressBar1.Min);
  UpdateStep = 0;
  RestoreStartButton();
  c_.TargetSel.Enabled = true;
}

void UpdateEngine::RestoreStartButton() {
  c_.ProgBtn.Enabled = true;
  c_.ProgBtn.Caption = text::Start;
}

void UpdateEngine::LogRetryCount() {
  RetryText = std::to_string(RetryCount);
  AddDiagText(RetryText);
}

void UpdateEngine::SetBarColour(std::uint32_t index) {
  c_.ProgressBar1.Colour = BarColours[index & 0x0F];
}

// ---------------------------------------------------------------- diagnostic memo

void UpdateEngine::AddDiagLine(const char* format, ...) {
  char narrow[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(narrow, sizeof narrow, format, args);
  va_end(args);
  Utf8ToDiagText(narrow, DiagText);
  AppendDiagText();
}

void UpdateEngine::AddDiagText(std::string_view text) {
  Utf8ToDiagText(text, DiagText);
  AppendDiagText();
}

void UpdateEngine::AppendDiagText() {
  c_.TntMemo1.Lines.push_back(DiagTextToUtf8(DiagText));
}

std::string UpdateEngine::NowText() {
  return DateTimeText(ToLocalDateTime(clock_.Now()), dateFormat_);
}

// ---------------------------------------------------------------- sending

void UpdateEngine::SendOutReport() {
  const std::size_t length =
      std::min<std::size_t>(port_.OutputReportByteLength(), OutReport.size());
  BytesWritten = port_.WriteReport(OutReport.data(), length);
}

std::size_t UpdateEngine::ReadImage(std::size_t offset, std::size_t count) {
  return Image.Read(OutReport.data() + offset, count);
}

void UpdateEngine::SetWordCommand(Command code) {
  PutLe32(&OutReport[layout::WordCode], static_cast<std::uint32_t>(code));
}

bool UpdateEngine::SendMcuChunk() {
  OutReport[layout::Code] = static_cast<std::uint8_t>(Command::CmdMcuData);
  PutLe32(&OutReport[layout::Arg32], ImagePosition32());
  ReadImage(layout::McuData, layout::McuChunk);  // a short read leaves the old tail in place
  SendOutReport();
  return Image.Position() >= Image.Size();
}

bool UpdateEngine::SendLoadBlock() {
  OutReport[layout::Code] = static_cast<std::uint8_t>(Command::CmdLoadBlock);
  OutReport[layout::Arg] = static_cast<std::uint8_t>(BlockCounter);
  ++BlockCounter;
  ReadImage(layout::LoadData, layout::LoadBlock);  // past the end the previous block repeats
  SendOutReport();
  return BlockCounter == layout::BlocksPerRun;
}

bool UpdateEngine::SendLoadAddress() {
  // The run just sent started here when it was full; a last, partial run ends at the image end.
  const std::uint32_t a = ImagePosition32() - layout::RunBytes;
  OutReport[layout::Code] = static_cast<std::uint8_t>(Command::CmdLoadAddress);
  OutReport[2] = static_cast<std::uint8_t>((a >> 16) & 0x0F);
  OutReport[3] = static_cast<std::uint8_t>(a >> 8);
  OutReport[4] = static_cast<std::uint8_t>(a);
  SendOutReport();
  return Image.Position() >= Image.Size();
}

bool UpdateEngine::SendWordChunk(Command code) {
  SetWordCommand(code);
  PutLe32(&OutReport[layout::WordArg], ImagePosition32());
  ReadImage(layout::WordData, layout::WordChunk);
  SendOutReport();
  return Image.Position() == Image.Size();
}

bool UpdateEngine::SendImageChunk() {
  return SendWordChunk(Command::CmdImageData);
}

bool UpdateEngine::SendChannelChunk() {
  return SendWordChunk(Command::CmdChannelData);
}

void UpdateEngine::SendTestReport() {
  for (std::size_t j = 0; j < 508; ++j) TestReport[5 + j] = static_cast<std::uint8_t>(j);
  PutLe32(&TestReport[1], TestCounter);
  ++TestCounter;
  TestReport[0] = 0;
  const std::size_t length = port_.OutputReportByteLength();
  if (length == 0) return;
  // A device with longer output reports gets the test report padded with zeros.
  std::vector<std::uint8_t> report(length, 0);
  std::copy_n(TestReport.begin(), std::min(length, TestReport.size()), report.begin());
  BytesWritten = port_.WriteReport(report.data(), report.size());
}

bool UpdateEngine::ChannelChecksumsMatch(std::uint32_t mask) const {
  for (int i = 1; i <= 4; ++i) {
    if ((mask & (1u << (i - 1))) != 0 && GetLe32(&InReport[4 * i + 5]) != ImageChecksum) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- flow A: steps 1-5

void UpdateEngine::Step1() {
  OutReport[0] = 0;
  OutReport[layout::Code] = static_cast<std::uint8_t>(Command::CmdMcuOpen);
  SendOutReport();
  UpdateStep = 2;
}

void UpdateEngine::Step2() {
  ShowProgress(0);
  OutReport[0] = 0;
  OutReport[layout::Code] = static_cast<std::uint8_t>(Command::CmdMcuPrepare);
  SendOutReport();
  UpdateStep = 3;
}

void UpdateEngine::Step3() {
  // The offset the previous 0x83 carried; at a run's first visit, whatever was left there.
  ShowProgress(static_cast<std::int32_t>(GetLe32(&OutReport[layout::Arg32])));
  OutReport[0] = 0;
  if (SendMcuChunk()) UpdateStep = 4;
}

void UpdateEngine::Step4() {
  OutReport[layout::Code] = static_cast<std::uint8_t>(Command::CmdMcuCheck);
  PutLe32(&OutReport[layout::Arg32], ImageSize32());
  SendOutReport();
  UpdateStep = 5;
}

void UpdateEngine::Step5() {
  ShowFullProgress();
  const std::uint16_t d = GetLe16(&InReport[5]);
  if (d == (ImageChecksum & 0xFFFF)) {
    ShowDoneMessage();
  } else {
    ShowErrorMessage(d);
  }
  RestoreStartButton();
  c_.TargetSel.Enabled = true;
  UpdateStep = 0;
}

// ---------------------------------------------------------------- flow B: steps 100-107

void UpdateEngine::Step100() {
  RetryCount = 0;
  OutReport[0] = 0;
  OutReport[layout::Code] = static_cast<std::uint8_t>(Command::CmdSelectTarget);
  OutReport[layout::Arg] = static_cast<std::uint8_t>(c_.TargetSel.ItemIndex);
  SendOutReport();
  UpdateStep = 101;
}

void UpdateEngine::Step101() {
  clock_.Sleep(100);
  OutReport[layout::Code] = static_cast<std::uint8_t>(Command::CmdTargetFlag);
  OutReport[layout::Arg] = 1;
  SendOutReport();
  UpdateStep = 102;
}

void UpdateEngine::Step102() {
  clock_.Sleep(200);
  OutReport[layout::Code] = static_cast<std::uint8_t>(Command::CmdBoardQuery);
  SendOutReport();
  UpdateStep = 103;
}

void UpdateEngine::Step103() {
  if (InReport[layout::BoardFound] == layout::BoardFoundMark) {
    ShowProgress(0);
    OutReport[layout::Code] = static_cast<std::uint8_t>(Command::CmdLoadStart);
    SendOutReport();
    BlockCounter = 0;
    UpdateStep = 104;
    return;
  }
  ++RetryCount;
  if (RetryCount <= 5) {
    clock_.Sleep(300);
    OutReport[layout::Code] = static_cast<std::uint8_t>(Command::CmdBoardQuery);
    SendOutReport();
  } else {
    EndBoardNotFound();
  }
}

void UpdateEngine::Step104() {
  if (SendLoadBlock()) UpdateStep = 105;
}

void UpdateEngine::Step105() {
  ShowProgress(static_cast<std::int32_t>(ImagePosition32()));
  const bool done = SendLoadAddress();
  BlockCounter = 0;
  UpdateStep = done ? 106 : 104;
}

void UpdateEngine::Step106() {
  OutReport[layout::Code] = static_cast<std::uint8_t>(Command::CmdLoadCheck);
  SendOutReport();
  UpdateStep = 107;
}

void UpdateEngine::Step107() {
  ShowFullProgress();
  const std::uint16_t d = static_cast<std::uint16_t>((InReport[2] << 8) | InReport[3]);
  if (d == (ImageChecksum & 0xFFFF)) {
    ShowDoneMessage();
    AddDiagText(RetryText);  // the count of the previous ending
  } else {
    ShowErrorMessage(GetLe16(&InReport[5]));  // bytes 5-6, not the compared 2-3
  }
  RestoreStartButton();
  c_.TargetSel.Enabled = true;
  LogRetryCount();
  UpdateStep = 0;
}

// ---------------------------------------------------------------- step 200 and flow C

void UpdateEngine::Step200() {
  AddDiagLine("VER:%x.%x%x", InReport[9], InReport[10], InReport[11]);
}

void UpdateEngine::Step201() {
  OutReport[0] = 0;
  SetWordCommand(Command::CmdImageBegin);
  PutLe32(&OutReport[layout::WordArg], ImageSize32());
  SendOutReport();
  UpdateStep = 202;
  ShowProgress(0);
}

void UpdateEngine::Step202() {
  const bool done = SendImageChunk();
  ShowProgress(static_cast<std::int32_t>(ImagePosition32()));
  if (done) UpdateStep = 203;
}

void UpdateEngine::Step203() {
  SetWordCommand(Command::CmdImageCheck);
  PutLe32(&OutReport[layout::WordArg], ImageSize32());
  SendOutReport();
  UpdateStep = 204;
}

void UpdateEngine::Step204() {
  AddDiagLine("CheckSum:%08X", GetLe32(&InReport[9]));
  const std::uint16_t d = GetLe16(&InReport[9]);
  if (d == (ImageChecksum & 0xFFFF)) {
    UpdateStep = 205;
    SetWordCommand(Command::CmdImageConfirm);
    PutLe32(&OutReport[layout::WordArg], ImageSize32());
    PutLe32(&OutReport[layout::WordSum], ImageChecksum);
    SendOutReport();
  } else {
    ShowErrorMessage(d);
    UpdateStep = 0;
  }
  // The controls come back now; on a match the verdict waits for the answer to 0x14.
  c_.PLabel.Caption = "100 %";
  c_.ProgressBar1.SetPosition(c_.ProgressBar1.Max);
  RestoreStartButton();
  c_.TargetSel.Enabled = true;
  LogRetryCount();
}

void UpdateEngine::Step205() {
  ShowDoneMessage();
  UpdateStep = 0;
}

// ---------------------------------------------------------------- flow D: steps 300-304

void UpdateEngine::Step300() {
  SetWordCommand(Command::CmdChannelQuery);
  SendOutReport();
  UpdateStep = 301;
  RetryCount = 0;
}

void UpdateEngine::Step301() {
  const std::uint8_t mask = InReport[layout::ChannelMaskByte];
  if (mask == 0) {
    ++RetryCount;
    if (RetryCount <= 5) {
      clock_.Sleep(300);
      SetWordCommand(Command::CmdChannelQuery);
      SendOutReport();
    } else {
      EndBoardNotFound();
    }
    return;
  }
  ShowProgress(0);
  SetWordCommand(Command::CmdChannelBegin);
  PutLe32(&OutReport[layout::WordArg], ImageSize32());
  SendOutReport();
  UpdateStep = 302;
  ChannelMask = mask;
  SetBarColour(ChannelMask);
  AddDiagLine("Channel Satatus:%x", ChannelMask);
}

void UpdateEngine::Step302() {
  const bool done = SendChannelChunk();
  c_.ProgressBar1.SetPosition(ImagePosition32());
  char caption[32];
  std::snprintf(caption, sizeof caption, "%.1Lf %%", BarPercent(c_.ProgressBar1));
  c_.PLabel.Caption = caption;
  if (done) UpdateStep = 303;
}

void UpdateEngine::Step303() {
  SetWordCommand(Command::CmdChannelCheck);
  PutLe32(&OutReport[layout::WordArg], ImageSize32());
  SendOutReport();
  UpdateStep = 304;
  AddDiagText("CheckSum Start Time");
  AddDiagText(NowText());
  c_.Timer1.Enabled = true;
  c_.Timer1.EnabledAt = clock_.TickCount();
}

void UpdateEngine::Step304() {
  c_.Timer1.Enabled = false;
  ShowFullProgress();
  AddDiagLine("CheckSum 1:%08X", GetLe32(&InReport[9]));
  AddDiagLine("CheckSum 2:%08X", GetLe32(&InReport[13]));
  AddDiagLine("CheckSum 3:%08X", GetLe32(&InReport[17]));
  AddDiagLine("CheckSum 4:%08X", GetLe32(&InReport[21]));
  AddDiagText("CheckSum Stop Time");
  AddDiagText(NowText());
  if (ChannelChecksumsMatch(ChannelMask)) {
    ShowDoneMessage();
    AddDiagText(RetryText);
  } else {
    ShowErrorMessage(GetLe16(&InReport[9]));  // channel 1's low half, whichever differed
  }
  RestoreStartButton();
  LogRetryCount();
  UpdateStep = 0;
}

}  // namespace lumiset
