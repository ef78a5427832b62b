// Small helpers shared by the end-to-end flow tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace lumiset::testing {

inline std::uint32_t SumOf(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t sum = 0;
  for (auto b : bytes) sum += b;
  return sum;
}

inline std::string Hex4(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X", v & 0xFFFF);
  return text;
}

// Records, for every step that runs, which step it was and what the window showed after it.
// Each hand-over and each handler ends in one OnChanged call, so the step that ran is the one
// UpdateStep named at the previous call.
struct StepLog {
  struct Entry {
    std::int32_t step;
    std::string label;
  };

  explicit StepLog(Harness& h) : h_(h) {
    prev_ = h.form->Engine.UpdateStep;
    h.form->OnChanged = [this] {
      entries.push_back({prev_, h_.form->Controls.PLabel.Caption});
      prev_ = h_.form->Engine.UpdateStep;
      if (after) after();
    };
  }
  ~StepLog() { h_.form->OnChanged = nullptr; }  // a last hand-over may run as the link ends
  StepLog(const StepLog&) = delete;
  StepLog& operator=(const StepLog&) = delete;

  // Labels shown after each run of the given step.
  std::vector<std::string> LabelsAfter(std::int32_t step) const {
    std::vector<std::string> labels;
    for (const auto& e : entries) {
      if (e.step == step) labels.push_back(e.label);
    }
    return labels;
  }

  std::vector<Entry> entries;
  std::function<void()> after;  // runs after each record, on the main thread

 private:
  Harness& h_;
  std::int32_t prev_;
};

// The memo lines added since `from`.
inline std::vector<std::string> MemoSince(const Harness& h, std::size_t from) {
  const auto& lines = h.form->Controls.TntMemo1.Lines;
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

// The window after an update ended by a fault: the link let go, the controls back, nothing
// left armed.
inline void ExpectLinkEndedAndIdle(Harness& h) {
  const TMainForm& f = *h.form;
  EXPECT_FALSE(f.IsLinked);
  EXPECT_EQ(f.ActiveDevice, nullptr);
  EXPECT_EQ(f.ReaderThread, nullptr);
  EXPECT_EQ(f.Controls.LinkBtn.Caption, "Connect");
  EXPECT_TRUE(f.Controls.ProgBtn.Enabled);
  EXPECT_EQ(f.Controls.ProgBtn.Caption, "Start");
  EXPECT_TRUE(f.Controls.TargetSel.Enabled);
  EXPECT_FALSE(f.Controls.Timer1.Enabled);
  EXPECT_EQ(h.form->MsUntilTimer(), -1);  // nothing left to time out
  EXPECT_FALSE(f.UpdateOnThisLink());
}

inline std::vector<std::string> Texts(const RecordingDialogs& d) {
  std::vector<std::string> texts;
  for (const auto& s : d.shown) texts.push_back(s.text);
  return texts;
}

}  // namespace lumiset::testing
