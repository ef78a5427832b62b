// The window's core on a real device: the headless TMainForm on the hidapi backend, as the
// window runs it, with the system clock and a main loop that fires its timers. Runs inside the
// kernel suite's guest against a device on a USB gadget:
//   kernel_window IMAGE.BIN
// waits (up to 20 s) for a supported device, connects, chooses the image, presses Start and
// runs the flow to its dialog, which it prints. Exit 0 when the flow ended "Process Done!!" and
// the window is back where it was (Start enabled, linked, no step running); 1 otherwise.
#include <chrono>
#include <cstdio>
#include <string>

#include "app/main_form.h"
#include "link/hidapi/hidapi_controller.h"
#include "support/harness.h"

using namespace lumiset;
using namespace std::chrono;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kernel_window IMAGE.BIN\n");
    return 64;
  }
  MainThreadQueue queue;
  SystemClock clock;
  testing::RecordingDialogs dialogs;
  CLocaleDateTimeFormat dateFormat;
  HidapiController hid(queue);
  TMainForm form(hid, queue, clock, dialogs, dateFormat, "lumiset-updater");
  form.FormCreate();
  hid.Start();
  // The host loop of the window: hand-overs as they come, timers when due.
  auto runUntil = [&](const std::function<bool()>& done, seconds limit) {
    const auto end = steady_clock::now() + limit;
    while (!done()) {
      if (steady_clock::now() >= end) return false;
      const std::int64_t due = form.MsUntilTimer();
      queue.DrainUntil(done, milliseconds(due < 0 ? 50 : std::min<std::int64_t>(due, 50)));
      form.CheckTimers();
    }
    return true;
  };
  if (!runUntil([&] { return form.Controls.LinkBtn.Enabled; }, seconds(20))) {
    std::fprintf(stderr, "kernel_window: no device arrived\n");
    return 1;
  }
  form.LinkBtnClick();
  if (!form.IsLinked) {
    std::fprintf(stderr, "kernel_window: Connect did not link: %s\n",
                 dialogs.shown.empty() ? "" : dialogs.shown.back().text.c_str());
    return 1;
  }
  dialogs.choices.push_back(argv[1]);
  form.Button2Click();
  // As a user would: Start once the memo shows the device's version (its idle report is then
  // a whole period away, none racing Start), or after a few seconds without one.
  runUntil([&] { return form.Controls.TntMemo1.Total() > 0; }, seconds(5));
  form.ProgBtnClick();
  const bool ended =
      runUntil([&] { return !dialogs.shown.empty() && form.Engine.UpdateStep == 0; }, seconds(600));
  for (const auto& shown : dialogs.shown) std::printf("%s\n", shown.text.c_str());
  if (!ended) {
    std::fprintf(stderr, "kernel_window: the flow did not end\n");
    return 1;
  }
  const bool done = dialogs.shown.size() == 1 &&
                    dialogs.shown[0].text.rfind("Process Done!!", 0) == 0 &&
                    form.Controls.ProgBtn.Enabled && form.IsLinked;
  form.Close();
  return done ? 0 : 1;
}
