// Flow A, steps 1-5: a small image to the MCU of a variant 0 device.
//
//   1  sends 0x80                          -> 2
//   2  sends 0x82                          -> 3
//   3  sends the next 48-byte chunk 0x83   -> 3, after the last chunk -> 4
//   4  sends 0x84 with the image size      -> 5
//   5  compares the device's 16-bit sum    -> 0 (ending)
#include "update/update_engine.h"

namespace lumiset {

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

}  // namespace lumiset
