// Flow D, steps 300-304: a large image to the channels of a variant 1 or 2 device.
//
//   300  sends the channel query 0x90                    -> 301
//   301  a mask: sends 0x91 with the image size          -> 302
//        none: waits 300 ms, polls again (5 times)       -> 301, then "Board not found!!"
//   302  sends the next 256-byte block 0x92              -> 302, after the last block -> 303
//   303  sends 0x93 and starts the 3-minute Timer1       -> 304
//   304  compares every present channel's 32-bit sum     -> 0 (ending)
//
// The wait leaves the poll pending (After); the host loop sends it when the wait is over.
#include "update/update_engine.h"

#include <cstdio>

namespace lumiset {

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
      After(300, [this] {
        SetWordCommand(Command::CmdChannelQuery);
        SendOutReport();
      });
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
