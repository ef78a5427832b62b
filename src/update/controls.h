// The state of the window's controls that the update flows touch, as plain data. The window
// paints it, the command line prints it, the tests assert on it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace lumiset {

struct Rgb {
  std::uint8_t R = 0, G = 0, B = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct ProgressBarState {
  std::int32_t Min = 0;
  std::int32_t Max = 100;
  std::int32_t Position = 0;
  Rgb Colour{0, 120, 215};

  // The bar keeps its position within [Min, Max].
  void SetPosition(std::int64_t position) {
    Position =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(position, Min, std::max(Min, Max)));
  }
  void SetMin(std::int32_t min) {
    Min = min;
    SetPosition(Position);
  }
  void SetMax(std::int32_t max) {
    Max = max;
    SetPosition(Position);
  }
};

struct ButtonState {
  std::string Caption;
  bool Enabled = true;
};

struct LabelState {
  std::string Caption;
};

struct RadioGroupState {
  std::vector<std::string> Items;
  int ItemIndex = 0;
  bool Enabled = true;
};

// Timer1, the process time-out. The host fires it once Enabled has held for Interval ms.
struct TimerState {
  bool Enabled = false;
  std::uint32_t Interval = 180000;
  std::uint32_t EnabledAt = 0;  // tick count when it was last enabled
};

// The hidden diagnostic memo: lines are only ever appended.
struct MemoState {
  std::vector<std::string> Lines{"TntMemo1"};
};

struct UpdateControls {
  ProgressBarState ProgressBar1;
  LabelState PLabel{"0 %"};
  ButtonState ProgBtn{"Start", true};
  RadioGroupState TargetSel{{"CH 1", "CH 2", "CH 3", "CH 4", "MCU"}, 0, true};
  TimerState Timer1;
  MemoState TntMemo1;
};

}  // namespace lumiset
