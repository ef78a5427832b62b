// The state of the window's controls that the update flows touch, as plain data. The window
// paints it, the command line prints it, the tests assert on it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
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

// The hidden diagnostic memo: lines are only ever appended. It keeps the last MaxLines of
// them, so a station that runs for days does not grow it without bound.
struct MemoState {
  static constexpr std::size_t MaxLines = 10000;

  std::deque<std::string> Lines{"TntMemo1"};
  std::size_t Dropped = 0;  // lines let go from the front so far

  void Add(std::string line) {
    Lines.push_back(std::move(line));
    while (Lines.size() > MaxLines) {
      Lines.pop_front();
      ++Dropped;
    }
  }
  // Lines added since the memo was created; line n (from 0) is Lines[n - Dropped] while kept.
  std::size_t Total() const { return Dropped + Lines.size(); }
  // For a front end that shows the memo: calls fn with each kept line numbered `shown` or
  // later and moves `shown` past them.
  template <class F>
  void ForEachSince(std::size_t& shown, F&& fn) const {
    for (shown = std::max(shown, Dropped); shown < Total(); ++shown) fn(Lines[shown - Dropped]);
  }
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
