// The update protocol engine: the report buffers, the state machine that runs one step per
// answer from the device, and the four flows.
//
//   flow A  steps 1-5      small image to the MCU of a variant 0 device (byte-coded)
//   flow B  steps 100-107  large image to a channel of a variant 0 device (byte-coded)
//   flow C  steps 200-205  version lines while idle; small image to a variant 1 device
//   flow D  steps 300-304  large image to the channels of a variant 1 or 2 device
//
// Every step is one member function that sends at most one command and names the next step.
// The engine runs on the main thread only: Start runs the first step, the reader hands over
// every further report. A step never blocks: a fixed wait before a command (flows B and D)
// leaves the command pending, and the host loop sends it when the wait is over (SendPending).
// Time comes from the Clock, dialogs through Dialogs.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "image/image_stream.h"
#include "image/image_summary.h"
#include "update/commands.h"
#include "update/controls.h"
#include "update/services.h"

namespace lumiset {

// Where output reports go: the linked device, through the window.
class OutputPort {
 public:
  virtual ~OutputPort() = default;
  // The output report length of the linked device, report ID included; 0 with no device.
  virtual std::uint16_t OutputReportByteLength() = 0;
  // Writes one output report; returns the byte count taken (not examined by the flows).
  virtual std::uint32_t WriteReport(const std::uint8_t* report, std::size_t length) = 0;
};

// The 16 bar colours, indexed by a 4-bit channel mask: the colour tells how many channels
// are present (none blue, one red, two green, three cyan, four yellow).
extern const Rgb BarColours[16];

// (Position - Min) / (Max - Min) * 100 in extended precision; 0 for an empty range.
long double BarPercent(const ProgressBarState& bar);

class UpdateEngine {
 public:
  UpdateEngine(UpdateControls& controls, OutputPort& port, Clock& clock, Dialogs& dialogs,
               const DateTimeFormat& dateFormat);

  // ---- state shared with the window and the reader
  ReportBuffer OutReport{};
  ReportBuffer InReport{};
  ImageStream Image;
  std::uint32_t ImageChecksum = 0;
  std::int32_t UpdateStep = 0;
  std::uint32_t StartTick = 0;
  std::uint32_t RetryCount = 0;
  std::string RetryText;
  std::uint32_t BlockCounter = 0;
  std::uint32_t ChannelMask = 0;
  std::uint32_t BytesWritten = 0;

  // Runs the step named by UpdateStep; a value that names no step does nothing.
  void RunUpdateStep();

  // ---- a command that goes out later
  // A fixed wait of flow B or D, after which the step's command goes out; or the first command
  // of flow C or D, held by the window until the device's idle report has gone by. UpdateStep
  // already names the step that takes the command's answer; a report that arrives while the
  // command waits answers nothing. Ending the link drops it.
  struct PendingSend {
    std::uint32_t Since = 0;       // tick count when the wait began
    std::uint32_t Ms = 0;          // the wait; the command goes out when it is over ...
    bool AfterIdleReport = false;  // ... or at once after the next idle report, if set
    std::function<void()> Send;
  };
  std::optional<PendingSend> Pending;
  void After(std::uint32_t ms, std::function<void()> send, bool afterIdleReport = false);
  bool Waiting() const { return Pending.has_value(); }
  // Milliseconds until the waiting command is due (0: now), or -1 when none waits.
  std::int64_t MsUntilSend();
  // Sends the waiting command now (nothing when none waits).
  void SendPending();
  static bool NamesStep(std::int32_t step);
  // True when the report in InReport would make the current step do what cannot be taken back
  // or give a verdict: flow C's last block answer (0x13 goes out), its checksum (0x14 or the
  // error) and its confirmation; flow D's channel mask (a present one) and its checksums.
  bool Decisive() const;
  // True while a flow is under way (a step other than the idle step 200 is current).
  bool UpdateRunning() const { return UpdateStep != 200 && NamesStep(UpdateStep); }

  // ---- shared step operations
  void ShowProgress(std::int32_t position);
  void ShowFullProgress();
  void ShowDoneMessage();
  void ShowErrorMessage(std::uint16_t value);
  void EndBoardNotFound();
  void RestoreStartButton();
  void LogRetryCount();
  // Step 200's line for an input report that answers nothing: the device's version.
  void LogVersionLine();

  // ---- sending
  void SendOutReport();
  bool SendMcuChunk();
  bool SendLoadBlock();
  bool SendLoadAddress();
  bool SendImageChunk();
  bool SendChannelChunk();

  bool ChannelChecksumsMatch(std::uint32_t mask) const;

  // ---- the window pieces the flows use
  // Bits above the low four name no channel and are ignored.
  void SetBarColour(std::uint32_t index);
  void AddDiagLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void AddDiagText(std::string_view text);  // a ready line, not a format
  void ClearDiagText() { DiagText.fill(0); }
  std::string NowText();  // the local date and time, as the memo shows it

  // The hidden test button: one test report with a running counter.
  void SendTestReport();
  std::array<std::uint8_t, 513> TestReport{};
  std::uint32_t TestCounter = 0;

  // Scratch space of diagnostic lines: 4095 characters and the terminating zero.
  std::array<char16_t, 4096> DiagText{};

 private:
  std::uint32_t ImageSize32() const { return static_cast<std::uint32_t>(Image.Size()); }
  std::uint32_t ImagePosition32() const { return static_cast<std::uint32_t>(Image.Position()); }
  void SetWordCommand(Command code);
  // 0x12 and 0x92: the offset and the next 256 image bytes; true at the image end.
  bool SendWordChunk(Command code);
  void AppendDiagText();
  std::size_t ReadImage(std::size_t offset, std::size_t count);

  // flow A
  void Step1();
  void Step2();
  void Step3();
  void Step4();
  void Step5();
  // flow B
  void Step100();
  void Step101();
  void Step102();
  void Step103();
  void Step104();
  void Step105();
  void Step106();
  void Step107();
  // version lines and flow C
  void Step200();
  void Step201();
  void Step202();
  void Step203();
  void Step204();
  void Step205();
  // flow D
  void Step300();
  void Step301();
  void Step302();
  void Step303();
  void Step304();

  UpdateControls& c_;
  OutputPort& port_;
  Clock& clock_;
  Dialogs& dialogs_;
  const DateTimeFormat& dateFormat_;
};

}  // namespace lumiset
