// The hand-over queue and the reader thread, on a scripted device whose reads end exactly when
// the test says so.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "link/dev_in_thread.h"
#include "link/main_thread_queue.h"

namespace lumiset {
namespace {

using namespace std::chrono_literals;

class ScriptedDevice final : public HidDevice {
 public:
  struct Outcome {
    ReadWait result;
    std::vector<std::uint8_t> bytes;
  };

  HidAttributes Attributes() const override { return {0x0416, 0x0277}; }
  HidCaps Caps() const override { return {inLength.load(), 65}; }
  std::string Path() const override { return "scripted"; }
  std::size_t Write(const std::uint8_t*, std::size_t n) override { return n; }
  bool StartRead(std::uint8_t* buffer, std::size_t length) override {
    std::lock_guard lock(m);
    ++starts;
    lengths.push_back(length);
    if (!canStart) return false;
    buf = buffer;
    return true;
  }
  ReadWait WaitRead(std::chrono::milliseconds) override {
    std::unique_lock lock(m);
    ++waits;
    cv.notify_all();
    // A short real wait, so the reader polls its flag as it would on a device.
    cv.wait_for(lock, 5ms, [&] { return !script.empty(); });
    if (script.empty()) return ReadWait::Pending;
    Outcome o = std::move(script.front());
    script.pop_front();
    if (o.result == ReadWait::Completed) std::copy(o.bytes.begin(), o.bytes.end(), buf);
    if (terminateWith) terminateWith->Terminate();  // the flag and the report in one wait
    return o.result;
  }
  void CancelRead() override { ++cancels; }

  void Push(Outcome o) {
    std::lock_guard lock(m);
    script.push_back(std::move(o));
    cv.notify_all();
  }
  void AwaitWaits(int n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return waits >= n; });
  }

  std::mutex m;
  std::condition_variable cv;
  std::deque<Outcome> script;
  std::uint8_t* buf = nullptr;
  bool canStart = true;
  int starts = 0;
  int waits = 0;
  std::atomic<int> cancels{0};
  std::atomic<std::uint16_t> inLength{65};
  std::vector<std::size_t> lengths;
  TDevInThread* terminateWith = nullptr;
};

struct ReaderFixture : ::testing::Test {
  MainThreadQueue queue;
  std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
  std::array<std::uint8_t, 2049> in{};
  int reports = 0;
  int failures = 0;
  std::vector<std::uint8_t> seen;  // byte 1 of each report handed over
  std::vector<bool> stale;         // and whether it was read before the latest write
  std::function<void()> duringStep;

  std::unique_ptr<TDevInThread> Start() {
    return std::make_unique<TDevInThread>(device, in.data(), in.size(), queue,
                                          TDevInThread::Handlers{[this](bool old) {
                                                                   ++reports;
                                                                   seen.push_back(in[1]);
                                                                   stale.push_back(old);
                                                                   if (duringStep) duringStep();
                                                                 },
                                                                 [this] { ++failures; },
                                                                 nullptr});
  }
};

TEST_F(ReaderFixture, HandsOverEachReportInOrderAndWaitsForTheStep) {
  auto reader = Start();
  device->Push({ReadWait::Completed, {0, 1}});
  device->Push({ReadWait::Completed, {0, 2}});
  ASSERT_TRUE(queue.DrainUntil([&] { return reports == 2; }, 10s));
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2}));
  reader->Terminate();
  reader->WaitFor();
  EXPECT_TRUE(reader->Finished());
  EXPECT_EQ(failures, 0);
}

TEST_F(ReaderFixture, TerminateWhileAReadIsPendingCancelsIt) {
  auto reader = Start();
  device->AwaitWaits(1);
  reader->Terminate();
  reader->WaitFor();
  EXPECT_EQ(device->cancels, 1);
  EXPECT_EQ(reports, 0);
}

TEST_F(ReaderFixture, TerminateDuringAHandOverLetsTheStepRunThenStops) {
  std::atomic<bool> posted{false};
  queue.SetWakeHandler([&] { posted = true; });
  auto reader = Start();
  device->Push({ReadWait::Completed, {0, 7}});
  while (!posted) std::this_thread::yield();  // the reader now blocks in the hand-over
  reader->Terminate();
  reader->WaitFor();  // carries out the posted step while it waits
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(seen, std::vector<std::uint8_t>{7});
  EXPECT_EQ(device->cancels, 0);  // no read was started after the step
  EXPECT_EQ(device->starts, 1);
}

// Stop may be called from any handler, so it runs nothing: not the hand-over the reader has
// queued (withdrawn: a report of an ended link answers nothing), not any other posted work.
TEST_F(ReaderFixture, StopWithdrawsAQueuedHandOverAndRunsNothingElse) {
  std::atomic<bool> posted{false};
  queue.SetWakeHandler([&] { posted = true; });
  auto reader = Start();
  device->Push({ReadWait::Completed, {0, 7}});
  while (!posted) std::this_thread::yield();
  bool other = false;
  queue.Post([&] { other = true; });
  EXPECT_TRUE(reader->Stop());
  queue.SetWakeHandler(nullptr);
  EXPECT_TRUE(reader->Finished());
  EXPECT_EQ(reports, 0);
  EXPECT_FALSE(other);
  EXPECT_EQ(queue.Drain(), 1u);  // only the other work is left
  EXPECT_TRUE(other);
  EXPECT_EQ(reports, 0);
}

// From inside its own hand-over the thread cannot end yet: Stop says so at once instead of
// waiting for itself, and the reader ends as soon as the hand-over returns.
TEST_F(ReaderFixture, StopInsideItsOwnHandOverReturnsAndTheReaderEndsAfterIt) {
  std::unique_ptr<TDevInThread> reader;
  bool stopped = true;
  duringStep = [&] {
    EXPECT_TRUE(reader->InHandOver());
    stopped = reader->Stop();
  };
  reader = Start();
  device->Push({ReadWait::Completed, {0, 1}});
  device->Push({ReadWait::Completed, {0, 2}});
  ASSERT_TRUE(queue.DrainUntil([&] { return reports == 1; }, 10s));
  EXPECT_FALSE(stopped);
  EXPECT_FALSE(reader->InHandOver());
  while (!reader->Finished()) std::this_thread::yield();
  EXPECT_TRUE(reader->Stop());
  EXPECT_EQ(reports, 1);  // the second report is never handed over
  EXPECT_EQ(device->starts, 1);
}

TEST_F(ReaderFixture, AReportReadBeforeTheLatestWriteIsStale) {
  std::atomic<bool> posted{false};
  queue.SetWakeHandler([&] { posted = true; });
  auto reader = Start();
  // Read while nothing was written, handed over after a write began: it answers nothing.
  device->Push({ReadWait::Completed, {0, 1}});
  while (!posted) std::this_thread::yield();
  reader->NoteWrite();
  ASSERT_TRUE(queue.DrainUntil([&] { return reports == 1; }, 10s));
  // Read after the write began, even before the write returned: it may be the answer.
  device->Push({ReadWait::Completed, {0, 2}});
  ASSERT_TRUE(queue.DrainUntil([&] { return reports == 2; }, 10s));
  reader->NoteWrite();
  device->Push({ReadWait::Completed, {0, 3}});
  ASSERT_TRUE(queue.DrainUntil([&] { return reports == 3; }, 10s));
  reader->Terminate();
  reader->WaitFor();
  queue.SetWakeHandler(nullptr);
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(stale, (std::vector<bool>{true, false, false}));
}

TEST_F(ReaderFixture, AReportEndingWithTheTerminateFlagIsNeitherHandedOverNorCancelled) {
  auto reader = Start();
  device->terminateWith = reader.get();
  device->Push({ReadWait::Completed, {0, 9}});
  reader->WaitFor();
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(device->cancels, 0);
}

TEST_F(ReaderFixture, AFailedReadIsNotAReport) {
  auto reader = Start();
  device->Push({ReadWait::Completed, {0, 1}});
  device->Push({ReadWait::Failed, {}});
  reader->WaitFor();  // ends by itself
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(device->starts, 2);
}

TEST_F(ReaderFixture, AReadThatCannotStartEndsTheReaderAfterTelling) {
  device->canStart = false;
  auto reader = Start();
  reader->WaitFor();
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(device->cancels, 0);
}

TEST_F(ReaderFixture, AnErrorInTheStepEndsTheReader) {
  duringStep = [] { throw std::runtime_error("boom"); };
  auto reader = Start();
  device->Push({ReadWait::Completed, {0, 1}});
  device->Push({ReadWait::Completed, {0, 2}});
  reader->WaitFor();
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(device->starts, 1);
}

TEST_F(ReaderFixture, ReadLengthIsFetchedForEveryReadAndNeverExceedsTheBuffer) {
  auto reader = Start();
  device->Push({ReadWait::Completed, {0, 1}});
  ASSERT_TRUE(queue.DrainUntil([&] { return reports == 1; }, 10s));
  device->inLength = 4000;
  device->Push({ReadWait::Completed, {0, 2}});
  ASSERT_TRUE(queue.DrainUntil([&] { return reports == 2; }, 10s));
  for (;;) {  // the read after the second report has started
    std::lock_guard lock(device->m);
    if (device->starts >= 3) break;
  }
  reader->Terminate();
  reader->WaitFor();
  std::lock_guard lock(device->m);
  ASSERT_GE(device->lengths.size(), 3u);
  EXPECT_EQ(device->lengths[0], 65u);
  EXPECT_EQ(device->lengths[2], 2049u);
}

TEST(MainThreadQueue, SynchronizeRunsOnTheMainThreadAndReturnsItsError) {
  MainThreadQueue queue;
  std::thread::id ranOn;
  bool secondRan = false;
  std::atomic<bool> threw{false};
  std::thread worker([&] {
    queue.Synchronize([&] { ranOn = std::this_thread::get_id(); });
    try {
      queue.Synchronize([&] {
        secondRan = true;
        throw std::runtime_error("step failed");
      });
    } catch (const std::runtime_error&) {
      threw = true;
    }
  });
  ASSERT_TRUE(queue.DrainUntil([&] { return secondRan; }, 10s));
  worker.join();
  EXPECT_TRUE(threw);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  int ran = 0;
  queue.Synchronize([&] { ++ran; });  // on the main thread: at once
  EXPECT_EQ(ran, 1);
}

TEST(MainThreadQueue, PostedWorkWakesTheLoop) {
  MainThreadQueue queue;
  std::atomic<int> wakes{0};
  queue.SetWakeHandler([&] { ++wakes; });
  int ran = 0;
  std::thread poster([&] { queue.Post([&] { ++ran; }); });
  poster.join();
  EXPECT_EQ(queue.WaitAndDrain(10s), 1u);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(wakes, 1);
}

}  // namespace
}  // namespace lumiset
