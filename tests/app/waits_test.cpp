// The fixed waits before a command (flows B and D) are timed continuations of the host loop:
// the step returns at once, the command goes out when its wait is over, and whatever ends the
// run meanwhile drops it. Several windows' cores on one main thread therefore never wait for
// each other's waits, and a time-out fires on time beside them.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/flow_checks.h"

namespace lumiset::testing {
namespace {

constexpr std::size_t kLarge = 0x60000;

struct WaitCase {
  std::string name;
  std::string setup;
  int nth;             // which wait of the run
  std::uint32_t ms;    // its length
  std::uint32_t code;  // the command that goes out after it
};

void PrintTo(const WaitCase& c, std::ostream* os) {
  *os << c.name;
}

const WaitCase kWaits[] = {
    {"B101", "0,board-after=2", 1, 100, 0x87},
    {"B102", "0,board-after=2", 2, 200, 0x88},
    {"B103", "0,board-after=2", 3, 300, 0x88},
    {"D301", "1,version-every=0,mask-after=2", 1, 300, 0x90},
};

// Runs the flow until its nth wait has begun (the earlier ones are passed).
bool RunToWait(Harness& h, int nth) {
  int seen = 0;
  return h.RunUntil([&] {
    if (!h.form->Engine.Waiting()) return false;
    if (++seen == nth) return true;
    h.PassWait();
    return false;
  });
}

std::vector<std::uint32_t> Codes(const std::shared_ptr<SimDevice>& device, bool word) {
  return Harness::Codes(device->Received(), word);
}

class FixedWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(FixedWait, TheCommandGoesOutWhenTheWaitIsOverAndNotBefore) {
  const WaitCase& c = GetParam();
  Harness h;
  h.hid.SetRecording(true);
  auto device = h.Connect(c.setup);
  const bool word = c.setup[0] != '0';
  h.ChooseImage(Pattern(kLarge));
  h.form->ProgBtnClick();
  ASSERT_TRUE(RunToWait(h, c.nth));
  // The step has returned: the loop runs, and the wait is the next thing due.
  const std::size_t sent = device->Received().size();
  EXPECT_EQ(h.form->MsUntilTimer(), c.ms);
  h.clock.tick += c.ms - 1;
  h.form->CheckTimers();
  h.Drain();
  EXPECT_EQ(device->Received().size(), sent);
  h.clock.tick += 1;
  h.form->CheckTimers();
  ASSERT_EQ(device->Received().size(), sent + 1);
  EXPECT_EQ(Codes(device, word).back(), c.code);
  EXPECT_FALSE(h.form->Engine.Waiting());
  // Its answer has the whole answer time-out again.
  EXPECT_EQ(h.form->MsUntilTimer(), h.form->AnswerTimeoutMs);
}

// What ends a run during a wait: DisConnect, the device leaving, the window closing (a signal
// to lumiset-flash ends its run through DisConnect and Close too). The waiting command is never
// sent afterwards, not even to the same device linked again.
TEST_P(FixedWait, AnEndingDuringTheWaitDropsTheCommand) {
  const WaitCase& c = GetParam();
  for (const char* ending : {"DisConnect", "lost", "Close"}) {
    SCOPED_TRACE(ending);
    Harness h;
    h.hid.SetRecording(true);
    auto device = h.Connect(c.setup);
    h.ChooseImage(Pattern(kLarge));
    h.form->ProgBtnClick();
    ASSERT_TRUE(RunToWait(h, c.nth));
    const std::string e = ending;
    if (e == "DisConnect") {
      h.form->LinkBtnClick();
    } else if (e == "lost") {
      h.Detach(device);
      ASSERT_TRUE(h.RunUntil([&] { return !h.form->ReaderThread; }));
      device = h.Attach(c.setup);  // back, as a new device
    } else {
      h.form->Close();
    }
    EXPECT_FALSE(h.form->Engine.Waiting());
    EXPECT_EQ(h.form->MsUntilTimer(), -1);
    const std::size_t sent = device->Received().size();
    if (h.form->IsLinked) h.form->LinkBtnClick();
    h.form->LinkBtnClick();  // linked again
    ASSERT_EQ(h.form->ActiveDevice, device);
    h.clock.tick += 10000;
    h.form->CheckTimers();
    h.Drain();
    EXPECT_EQ(device->Received().size(), sent);
    EXPECT_EQ(Texts(h.dialogs),
              e == "lost" ? std::vector<std::string>{"Device lost!!"} : std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, FixedWait, ::testing::ValuesIn(kWaits),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- several devices at once

// One device's window core, on the main thread and clock that all of them share.
struct Unit {
  Unit(MainThreadQueue& queue, FakeClock& clock, const DateTimeFormat& format,
       const std::string& setup, const std::string& image)
      : hid(queue), form(hid, queue, clock, dialogs, format, "station") {
    form.FormCreate();
    dialogs.choices.push_back(image);
    hid.Start();
    device = hid.Attach(ParseSimSpec(setup));
  }
  SimController hid;
  RecordingDialogs dialogs;
  TMainForm form;
  std::shared_ptr<SimDevice> device;
  std::int32_t silentAt = -1;  // the step whose answer never comes: do not wait for it there
  std::optional<std::uint32_t> endedAt;  // the tick of its verdict
};

struct Station {
  Station() = default;
  Unit& Add(const std::string& setup, std::size_t size) {
    const std::string image = dir.Write("fw" + std::to_string(units.size()) + ".BIN",
                                        Pattern(size, static_cast<std::uint32_t>(size)));
    units.push_back(std::make_unique<Unit>(queue, clock, format, setup, image));
    Unit& u = *units.back();
    u.dialogs.onShow = [&u, this](const Shown&) {
      if (!u.endedAt) u.endedAt = clock.tick;
    };
    return u;
  }
  void StartAll() {
    queue.Drain();
    for (auto& u : units) {
      u->form.LinkBtnClick();
      u->form.Button2Click();
    }
    clock.tick += 1500;  // linked a while before Start
    t0 = clock.tick;
    for (auto& u : units) u->form.ProgBtnClick();
  }
  // The host loop: the clock moves only when every device either waits for its time to come
  // or has ended, and then straight to the first thing due.
  bool Run() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      queue.Drain();
      bool all = true;
      bool quiet = true;
      std::int64_t next = -1;
      for (auto& u : units) {
        const TMainForm& f = u->form;
        all = all && f.Engine.UpdateStep == 0;
        if (f.Engine.UpdateRunning() && !f.Engine.Waiting() && f.MsUntilQuietEnds() < 0 &&
            f.Engine.UpdateStep != u->silentAt) {
          quiet = false;
        }
        if (f.TimeOutLooking()) quiet = false;  // the reader's look answers in real time
        const std::int64_t due = u->form.MsUntilTimer();
        if (due >= 0) next = next < 0 ? due : std::min(next, due);
      }
      if (all) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (quiet && next >= 0) {
        clock.tick += static_cast<std::uint32_t>(next);
        for (auto& u : units) u->form.CheckTimers();
      } else {
        queue.WaitAndDrain(std::chrono::milliseconds(10));
      }
    }
  }

  TempDir dir;
  MainThreadQueue queue;
  FakeClock clock;
  CLocaleDateTimeFormat format;
  std::vector<std::unique_ptr<Unit>> units;
  std::uint32_t t0 = 0;
};

// Six devices polling for a board or channels that never show, beside one that answers at
// once: the fast one is done before the clock has moved at all, and each poller ends after its
// own waits, all of them at the same time.
TEST(StationOfPollers, NoDeviceWaitsForAnothersWait) {
  Station s;
  Unit& fast = s.Add("0", 3000);
  for (int i = 0; i < 3; ++i) s.Add("0,board-after=0", kLarge);
  for (int i = 0; i < 3; ++i) s.Add("1,version-every=0,mask-after=0", kLarge);
  s.StartAll();
  ASSERT_TRUE(s.Run());
  EXPECT_EQ(Texts(fast.dialogs), std::vector<std::string>{"Process Done!! [ 0s ]"});
  EXPECT_EQ(fast.endedAt, s.t0);
  for (std::size_t i = 1; i < s.units.size(); ++i) {
    const Unit& u = *s.units[i];
    EXPECT_EQ(Texts(u.dialogs), std::vector<std::string>{"Board not found!!"}) << i;
    // Flow B: 100 + 200 + 5 x 300 ms; flow D: 5 x 300 ms.
    EXPECT_EQ(u.endedAt, s.t0 + (i <= 3 ? 1800u : 1500u)) << i;
  }
}

// A device that stops answering, beside pollers: its answer time-out fires when it is due.
TEST(StationOfPollers, TheAnswerTimeOutFiresOnTime) {
  Station s;
  Unit& mute = s.Add("0,silent=0x82", 3000);
  mute.form.AnswerTimeoutMs = 1000;
  mute.silentAt = 3;  // after 0x82
  for (int i = 0; i < 3; ++i) s.Add("0,board-after=0", kLarge);
  s.StartAll();
  ASSERT_TRUE(s.Run());
  EXPECT_EQ(Texts(mute.dialogs), std::vector<std::string>{"Device not responding!!"});
  EXPECT_EQ(mute.endedAt, s.t0 + 1000);
}

}  // namespace
}  // namespace lumiset::testing
