/*
 * Provides the test fixtures: temporary folders, repeatable byte images, and a Harness that runs a
 * TMainForm on simulated devices, a main-thread queue, a fake clock and recording dialogs. Each
 * Harness action drains the queue before it returns, so the form has handled a device change or
 * click before the test looks. RunUntil alternates draining with PassWait, which moves the fake
 * clock straight to the end of whatever wait the form or engine is in, so flows run without
 * sleeping. The constructor creates the form and runs FormCreate before it starts the simulated
 * controller.
 */
#include "support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "image/file_name.h"
#include "update/commands.h"

namespace lumiset::testing {

TempDir::TempDir() {
  // The counter keeps names apart within one process and the pid keeps parallel test processes
  // apart, giving e.g. "lumiset-test-4242-0", then "-1".
  static int counter = 0;
  path = std::filesystem::temp_directory_path() /
         ("lumiset-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
  // The error_code overload lets a failed removal pass quietly instead of throwing from a
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string TempDir::Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  // Names are UTF-8, as everywhere in the program.
  const auto file = path / PathFromUtf8(name);
  // trunc makes a second write under the same name replace the old contents; the returned UTF-8
  // full path is what Choose hands to the file dialog.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return Utf8FromPath(file);
}

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
  // A fixed seed gives the same bytes on every run and system; each byte is the low 8 bits of one
  // 32-bit draw, and size 0 gives an empty vector.
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

Harness::Harness() {
  form = std::make_unique<TMainForm>(hid, queue, clock, dialogs, dateFormat, "lumiset-updater");
  form->FormCreate();
  hid.Start();
  // Delivers whatever the form and controller posted while starting, so the window begins settled.
  queue.Drain();
}

Harness::~Harness() {
  form.reset();  // ends the link: reader first, then the device
}

std::shared_ptr<SimDevice> Harness::Attach(const std::string& setup) {
  auto device = hid.Attach(ParseSimSpec(setup));
  // The device change reaches the form before returning, so a test can check LinkBtn at once.
  queue.Drain();
  return device;
}

void Harness::Detach(const std::shared_ptr<SimDevice>& device) {
  hid.Detach(device);
  queue.Drain();
}

std::shared_ptr<SimDevice> Harness::Connect(const std::string& setup) {
  auto device = Attach(setup);
  EXPECT_TRUE(form->Controls.LinkBtn.Enabled);
  form->LinkBtnClick();
  EXPECT_TRUE(form->IsLinked);
  EXPECT_EQ(form->ActiveDevice, device);
  clock.tick += 1500;
  return device;
}

void Harness::Choose(const std::string& path) {
  // Queued before the click so that ChooseFile pops this path; choices are answered first in,
  // first out.
  dialogs.choices.push_back(path);
  form->Button2Click();
}

std::string Harness::ChooseImage(const std::vector<std::uint8_t>& bytes, const std::string& name) {
  const std::string path = dir.Write(name, bytes);
  Choose(path);
  return path;
}

bool Harness::RunUntil(const std::function<bool()>& pred) {
  // A guard against a hung flow, not a speed limit: a 1 MiB flow B under Wine on a busy
  // machine takes tens of seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    queue.Drain();
    if (pred()) return true;
    if (PassWait()) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Waits at most 100 ms so the deadline and pred are looked at again soon; the extra 1 ms
    // carries the last wait past the deadline, e.g. 40 ms left waits 41 ms.
    queue.WaitAndDrain(std::min<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
            std::chrono::milliseconds(1),
        std::chrono::milliseconds(100)));
  }
}

bool Harness::PassWait() {
  if (!form) return false;
  // A decisive answer's quiet time passes at once too; the reader's last look then answers.
  if (const std::int64_t quiet = form->MsUntilQuietEnds(); quiet >= 0) {
    clock.tick += static_cast<std::uint32_t>(quiet);
    form->CheckTimers();
    return true;
  }
  if (!form->Engine.Waiting()) return false;
  const UpdateEngine::PendingSend& pending = *form->Engine.Pending;
  // Waits that follow an idle report are not recorded in sleeps.
  if (!pending.AfterIdleReport) clock.sleeps.push_back(pending.Ms);
  clock.tick += static_cast<std::uint32_t>(form->Engine.MsUntilSend());
  form->CheckTimers();
  return true;
}

bool Harness::CheckTimers() {
  form->CheckTimers();
  return queue.DrainUntil([&] { return !form || !form->TimeOutLooking(); },
                          std::chrono::seconds(20));
}

bool Harness::RunFlow() {
  // Counting dialogs from here means a box shown earlier does not stop the run at once.
  const std::size_t before = dialogs.shown.size();
  RunUntil([&] { return form->Engine.UpdateStep == 0 || dialogs.shown.size() > before; });
  return form->Engine.UpdateStep == 0;
}

std::vector<std::uint32_t> Harness::Codes(const std::vector<std::vector<std::uint8_t>>& reports,
                                          bool wordCoded) {
  std::vector<std::uint32_t> codes;
  // Word-coded reports carry a 32-bit little-endian code at bytes 5 to 8, others a one-byte code
  // at byte 1.
  for (const auto& r : reports) codes.push_back(wordCoded ? GetLe32(&r[5]) : r[1]);
  return codes;
}

}  // namespace lumiset::testing
