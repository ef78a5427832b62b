// Test fixtures: a fake clock, recording dialogs, and a headless window wired to simulated
// devices through the real reader thread. Nothing here sleeps: the clock only moves when a
// command waits (the main loop then jumps to its end), and the loop wakes on the hand-over.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "image/image_summary.h"
#include "link/main_thread_queue.h"
#include "sim/sim_device.h"
#include "update/services.h"

namespace lumiset::testing {

class FakeClock final : public Clock {
 public:
  std::uint32_t TickCount() override { return tick; }
  void Sleep(std::uint32_t ms) override {
    sleeps.push_back(ms);
    tick += ms;
  }
  std::time_t Now() override { return now; }

  std::uint32_t tick = 1000;
  std::time_t now = 1700000000;
  // The fixed waits a Harness loop passed (and any Sleep), in order.
  std::vector<std::uint32_t> sleeps;
};

struct Shown {
  enum Kind { Message, Information, Error, General } kind;
  std::string text;
  std::string caption;
};

class RecordingDialogs final : public Dialogs {
 public:
  void ShowMessage(const std::string& text) override { Record({Shown::Message, text, {}}); }
  void ShowInformation(const std::string& text) override {
    Record({Shown::Information, text, "Information"});
  }
  void ShowError(const std::string& text) override { Record({Shown::Error, text, "Error"}); }
  void ShowGeneralError(const std::string& caption, const std::string& text) override {
    Record({Shown::General, text, caption});
  }
  std::optional<std::string> ChooseFile(const std::string& filter,
                                        const std::string& /*current*/) override {
    lastFilter = filter;
    if (choices.empty()) return std::nullopt;
    auto choice = choices.front();
    choices.pop_front();
    return choice;
  }

  std::vector<Shown> shown;
  std::deque<std::optional<std::string>> choices;  // what the file dialog answers, in order
  std::string lastFilter;
  // Runs while a dialog is open (the main thread is inside the step that shows it).
  std::function<void(const Shown&)> onShow;

 private:
  void Record(Shown s) {
    shown.push_back(s);
    if (onShow) onShow(s);
  }
};

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
  std::filesystem::path path;
};

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed = 1);

// The window without the window: a form on simulated devices, with a main loop of its own.
class Harness {
 public:
  Harness();
  ~Harness();

  // Attaches a device and delivers the device change.
  std::shared_ptr<SimDevice> Attach(const std::string& setup);
  void Detach(const std::shared_ptr<SimDevice>& device);
  // Attach + Connect; asserts that the link is up. The clock then moves on by 1.5 s, as when a
  // person links and presses Start later.
  std::shared_ptr<SimDevice> Connect(const std::string& setup);

  // Picks a file through the "..." button.
  void Choose(const std::string& path);
  // Writes an image and chooses it.
  std::string ChooseImage(const std::vector<std::uint8_t>& bytes,
                          const std::string& name = "fw.BIN");

  // Runs the main loop until pred holds (false after 20 s of real time: a hung flow). A
  // command that waits goes out at once: the clock jumps to the end of its wait.
  bool RunUntil(const std::function<bool()>& pred);
  // Passes the wait of the command that waits (the clock jumps to its end) and sends it; a
  // fixed wait is noted in clock.sleeps. Passes a decisive answer's quiet time the same way.
  // False when neither waits.
  bool PassWait();
  // Runs until the flow has ended (UpdateStep 0) or a dialog shows; returns true when it ended.
  bool RunFlow();
  void Drain() { queue.Drain(); }
  // Looks at the timers as a host loop does; a time-out that is due is judged once the reader's
  // last look at the device has answered (false after 20 s: it never did).
  bool CheckTimers();

  // The output reports a device received, and just their commands.
  static std::vector<std::uint32_t> Codes(const std::vector<std::vector<std::uint8_t>>& reports,
                                          bool wordCoded);

  TempDir dir;
  MainThreadQueue queue;
  FakeClock clock;
  RecordingDialogs dialogs;
  CLocaleDateTimeFormat dateFormat;
  SimController hid{queue};
  std::unique_ptr<TMainForm> form;
};

}  // namespace lumiset::testing
