// The Windows HID tests need the fake devices of windows_hid_host; run bare, they skip (77).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  // Unbuffered, so a run the host has to stop still shows how far it got.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  ::testing::InitGoogleTest(&argc, argv);
  if (std::getenv("LUMISET_WINE_TESTBED") == nullptr) {
    std::fprintf(stderr, "skipped: run this program through windows_hid_host\n");
    return 77;
  }
  return RUN_ALL_TESTS();
}
