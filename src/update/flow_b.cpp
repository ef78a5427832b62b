// Flow B, steps 100-107: a large image to a channel of a variant 0 device.
//
//   100  sends 0x86 with the target                      -> 101
//   101  waits 100 ms, sends 0x87                         -> 102
//   102  waits 200 ms, sends the board query 0x88        -> 103
//   103  board found: sends 0x8D                         -> 104
//        not found: waits 300 ms, polls again (5 times)  -> 103, then "Board not found!!"
//
// A wait leaves its command pending (After); the host loop sends it when the wait is over.
//   104  sends the next of 128 32-byte blocks 0x8C       -> 104, after the run's last -> 105
//   105  sends the run address 0x8B                      -> 104, after the last run -> 106
//   106  sends 0x8E                                      -> 107
//   107  compares the device's 16-bit sum                -> 0 (ending)
#include "update/update_engine.h"

namespace lumiset {

void UpdateEngine::Step100() {
  RetryCount = 0;
  OutReport[0] = 0;
  OutReport[layout::Code] = static_cast<std::uint8_t>(Command::CmdSelectTarget);
  OutReport[layout::Arg] = static_cast<std::uint8_t>(c_.TargetSel.ItemIndex);
  SendOutReport();
  UpdateStep = 101;
}

void UpdateEngine::Step101() {
  After(100, [this] {
    OutReport[layout::Code] = static_cast<std::uint8_t>(Command::CmdTargetFlag);
    OutReport[layout::Arg] = 1;
    SendOutReport();
  });
  UpdateStep = 102;
}

void UpdateEngine::Step102() {
  After(200, [this] {
    OutReport[layout::Code] = static_cast<std::uint8_t>(Command::CmdBoardQuery);
    SendOutReport();
  });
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
    After(300, [this] {
      OutReport[layout::Code] = static_cast<std::uint8_t>(Command::CmdBoardQuery);
      SendOutReport();
    });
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

}  // namespace lumiset
