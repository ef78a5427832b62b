// Construction, the dispatch over UpdateStep and the operations the four flows share. The
// steps themselves are in flow_a.cpp, flow_b.cpp, flow_c.cpp (with step 200) and flow_d.cpp.
#include "update/update_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "update/diag_text.h"
#include "update/texts.h"

namespace lumiset {

// Indexed by the low four bits of a channel mask, so every mask selects one of these 16 entries.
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
  // Exactly the numbers RunUpdateStep dispatches on. Any other value, 0 included, is no step.
  return (step >= 1 && step <= 5) || (step >= 100 && step <= 107) || (step >= 200 && step <= 205) ||
         (step >= 300 && step <= 304);
}

// True for 203, 204, 205 and 304. For 301 it is true only when the current input report has a
// nonzero channel-mask byte, which is when Step301 begins the transfer instead of polling again.
// Every other value gives false.
bool UpdateEngine::Decisive() const {
  switch (UpdateStep) {
    case 203:
    case 204:
    case 205:
    case 304: return true;
    case 301: return InReport[layout::ChannelMaskByte] != 0;
    default: return false;
  }
}

// One report or timer event runs one step. Each step sets UpdateStep for the next call or leaves
// it unchanged to repeat.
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

// ---------------------------------------------------------------- commands that wait

void UpdateEngine::After(std::uint32_t ms, std::function<void()> send, bool afterIdleReport) {
  // Assigning Pending replaces any command still waiting, so at most one is ever pending.
  Pending = PendingSend{clock_.TickCount(), ms, afterIdleReport, std::move(send)};
}

std::int64_t UpdateEngine::MsUntilSend() {
  if (!Pending) return -1;
  // Unsigned subtraction counts across a wrap: with Since 0xFFFFFF00 and a tick of 0x64, elapsed
  // is 356. With Ms 300 the command is due, so this returns 0.
  const std::uint32_t elapsed = clock_.TickCount() - Pending->Since;  // right across a wrap
  return elapsed >= Pending->Ms ? 0 : static_cast<std::int64_t>(Pending->Ms - elapsed);
}

void UpdateEngine::SendPending() {
  if (!Pending) return;
  // Taken off first: the command may end the flow, and a step it leads to may wait again.
  const std::function<void()> send = std::move(Pending->Send);
  Pending.reset();
  send();
}

// ---------------------------------------------------------------- shared operations

// (Position - Min) / (Max - Min) * 100, in extended precision. An empty range (an empty image
// makes Min = Max = 0) has nothing to show a share of: it counts as 0.
long double BarPercent(const ProgressBarState& bar) {
  // Computed in 64 bits so Max - Min cannot overflow. For Min 0, Max 1000 and Position 250 the
  // result is 25.
  const std::int64_t span = static_cast<std::int64_t>(bar.Max) - bar.Min;
  if (span <= 0) return 0;
  const std::int64_t done = static_cast<std::int64_t>(bar.Position) - bar.Min;
  return static_cast<long double>(done) / static_cast<long double>(span) * 100.0L;
}

void UpdateEngine::ShowProgress(std::int32_t position) {
  c_.ProgressBar1.SetPosition(position);
  // The percentage is truncated, so 99.9 shows as "99 %".
  const auto p = static_cast<long long>(std::trunc(BarPercent(c_.ProgressBar1)));
  c_.PLabel.Caption = std::to_string(p) + " %";
}

void UpdateEngine::ShowFullProgress() {
  c_.ProgressBar1.SetPosition(c_.ProgressBar1.Max);
  c_.PLabel.Caption = "100 %";
}

void UpdateEngine::ShowDoneMessage() {
  // Whole seconds, truncated: 12345 ms since StartTick shows "Process Done!! [ 12s ]".
  const std::uint32_t elapsed = clock_.TickCount() - StartTick;  // right across a wrap
  dialogs_.ShowInformation(text::DonePrefix + std::to_string(elapsed / 1000) + text::DoneSuffix);
}

void UpdateEngine::ShowErrorMessage(std::uint16_t value) {
  char digits[8];
  // Four upper-case hex digits follow the prefix directly: 0x1A gives "Process Error!!001A".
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
  // Kept in RetryText so a later successful ending can log it again.
  RetryText = std::to_string(RetryCount);
  AddDiagText(RetryText);
}

void UpdateEngine::SetBarColour(std::uint32_t index) {
  // A mask of 0x13 selects entry 3.
  c_.ProgressBar1.Colour = BarColours[index & 0x0F];
}

// ---------------------------------------------------------------- diagnostic memo

void UpdateEngine::AddDiagLine(const char* format, ...) {
  char narrow[4096];
  va_list args;
  va_start(args, format);
  // Output longer than 4095 bytes is cut. The text then goes through DiagText, so memo lines pass
  // the same 4095-unit limit and U+FFFD replacement as AddDiagText.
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
  c_.TntMemo1.Add(DiagTextToUtf8(DiagText));
}

std::string UpdateEngine::NowText() {
  return DateTimeText(ToLocalDateTime(clock_.Now()), dateFormat_);
}

// ---------------------------------------------------------------- sending

void UpdateEngine::SendOutReport() {
  // Never more than the 2049-byte buffer, even if the port reports a longer output report.
  const std::size_t length =
      std::min<std::size_t>(port_.OutputReportByteLength(), OutReport.size());
  BytesWritten = port_.WriteReport(OutReport.data(), length);
}

std::size_t UpdateEngine::ReadImage(std::size_t offset, std::size_t count) {
  // Reads into OutReport at offset and returns the count actually read.
  return Image.Read(OutReport.data() + offset, count);
}

void UpdateEngine::SetWordCommand(Command code) {
  // For example, 0x12 becomes bytes 12 00 00 00 at offsets 5-8.
  PutLe32(&OutReport[layout::WordCode], static_cast<std::uint32_t>(code));
}

bool UpdateEngine::SendMcuChunk() {
  OutReport[layout::Code] = static_cast<std::uint8_t>(Command::CmdMcuData);
  // The offset is taken before the read, so it names where this chunk starts. A 100-byte image is
  // sent at offsets 0, 48 and 96, and the last read gets 4 bytes.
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
  // Becomes true after the 128th block, numbered 0-127. The image end does not shorten a run.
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
  // Bytes 5-512 get j truncated to a byte, so the pattern repeats every 256 bytes. Bytes 1-4 carry
  // the counter, little-endian.
  for (std::size_t j = 0; j < 508; ++j) TestReport[5 + j] = static_cast<std::uint8_t>(j);
  PutLe32(&TestReport[1], TestCounter);
  ++TestCounter;
  TestReport[0] = 0;
  const std::size_t length = port_.OutputReportByteLength();
  // A port with no output length gets nothing, and TestCounter has still advanced.
  if (length == 0) return;
  // A device with longer output reports gets the test report padded with zeros.
  std::vector<std::uint8_t> report(length, 0);
  std::copy_n(TestReport.begin(), std::min(length, TestReport.size()), report.begin());
  BytesWritten = port_.WriteReport(report.data(), report.size());
}

bool UpdateEngine::ChannelChecksumsMatch(std::uint32_t mask) const {
  for (int i = 1; i <= 4; ++i) {
    // Channel i's sum sits at bytes 4i + 5 to 4i + 8 (9, 13, 17, 21), compared whole against
    // ImageChecksum. Only set bits are checked: mask 0x5 checks channels 1 and 3, and mask 0
    // matches.
    if ((mask & (1u << (i - 1))) != 0 && GetLe32(&InReport[4 * i + 5]) != ImageChecksum) {
      return false;
    }
  }
  return true;
}

}  // namespace lumiset
