// Step 200, the idle step of a variant 1 or 2 link, and flow C, steps 201-205: a small
// image to a variant 1 device.
//
//   200  logs a version line for each report       -> 200
//   201  sends 0x11 with the image size            -> 202
//   202  sends the next 256-byte block 0x12        -> 202, after the last block -> 203
//   203  sends 0x13 with the image size            -> 204
//   204  compares the device's 16-bit sum; a match sends the confirmation 0x14 -> 205,
//        a mismatch shows the verdict and gives the controls back      -> 0 (ending)
//   205  shows the verdict and gives the controls back                 -> 0 (ending)
//
// Start and the target group stay disabled until the device has answered the confirmation:
// a Start in between would take that answer as the answer to its own first command.
#include "update/update_engine.h"

namespace lumiset {

void UpdateEngine::Step200() {
  LogVersionLine();
}

void UpdateEngine::LogVersionLine() {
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
  const bool match = d == (ImageChecksum & 0xFFFF);
  if (match) {
    UpdateStep = 205;
    SetWordCommand(Command::CmdImageConfirm);
    PutLe32(&OutReport[layout::WordArg], ImageSize32());
    PutLe32(&OutReport[layout::WordSum], ImageChecksum);
    SendOutReport();
  } else {
    ShowErrorMessage(d);
    UpdateStep = 0;
  }
  c_.PLabel.Caption = "100 %";
  c_.ProgressBar1.SetPosition(c_.ProgressBar1.Max);
  if (!match) {
    RestoreStartButton();
    c_.TargetSel.Enabled = true;
  }
  LogRetryCount();
}

void UpdateEngine::Step205() {
  ShowDoneMessage();
  RestoreStartButton();
  c_.TargetSel.Enabled = true;
  UpdateStep = 0;
}

}  // namespace lumiset
