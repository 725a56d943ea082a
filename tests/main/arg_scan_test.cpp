/*
 * Runs scan_smoke_flag over a table of argument lists and expects true exactly when some element
 * equals --smoke-test byte for byte, wherever and however often it stands. Each list is passed
 * with its count and without a closing null pointer, so the scan must stop at the count.
 */
#include <gtest/gtest.h>

#include <vector>

#include "main/arg_scan.h"

namespace tarnwick::app {
namespace {

TEST(ArgScan, OnlyTheExactWholeSwitchTurnsSelfTestOn) {
  struct Case {
    std::vector<const char*> argv;
    bool smoke;
  } cases[] = {
      {{"tarnwick"}, false},
      {{"tarnwick", "--smoke-test"}, true},
      {{"tarnwick", "a", "--smoke-test", "b"}, true},
      {{"tarnwick", "--smoke-test", "--smoke-test"}, true},
      {{"--smoke-test"}, true},  // the program's own path counts too
      {{"tarnwick", "--smoke-test=1"}, false},
      {{"tarnwick", "--smoke-test="}, false},
      {{"tarnwick", "--Smoke-Test"}, false},
      {{"tarnwick", "--SMOKE-TEST"}, false},
      {{"tarnwick", "-smoke-test"}, false},
      {{"tarnwick", " --smoke-test"}, false},
      {{"tarnwick", "--smoke-test "}, false},
      {{"tarnwick", "--smoke"}, false},
      {{"tarnwick", "--smoke-test\xff"}, false},  // not text: never equal, never fatal
      {{"tarnwick", "\xc3\x28", "--smoke-test"}, true},
      {{"tarnwick", ""}, false},
  };
  for (const auto& k : cases) {
    // The brackets make blanks and empty arguments visible in a failure message.
    std::string shown;
    for (const char* a : k.argv) shown += std::string("[") + a + "]";
    EXPECT_EQ(scan_smoke_flag(static_cast<int>(k.argv.size()), k.argv.data()), k.smoke) << shown;
  }
}

}  // namespace
}  // namespace tarnwick::app
