// The hidraw tests need umockdev's preload library; without it they are skipped (exit 77).
#include <gtest/gtest.h>

#include <cstdio>

#include "fake_hidraw.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!lumiset::testing::UnderUmockdev()) {
    std::fprintf(stderr, "skipped: run this program as `umockdev-wrapper %s`\n", argv[0]);
    return 77;
  }
  return RUN_ALL_TESTS();
}
