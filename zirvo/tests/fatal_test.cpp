/*
 * Tests that `fatal` and a failed `check` stop with exactly the given message, and that the helper
 * used to verify this matches whole lines.
 */
#include "zirvo/src/base/fatal.h"

#include <gtest/gtest.h>

#include "tests/support/cpp/expect_fatal.h"

namespace {

TEST(FatalTest, StopPrintsTheExactMessage) {
  EXPECT_FATAL(zirvo::fatal("Params should exist"), "Params should exist");
}

TEST(FatalTest, CheckStopsOnlyWhenTheConditionFails) {
  // Has to return normally, or the next expectation would not be reached.
  zirvo::check(true, "never printed");
  // The unclosed parenthesis would be malformed as a regular expression, so the message has to be
  // compared as plain text.
  EXPECT_FATAL(zirvo::check(false, "input must be exactly hop_size (480"),
               "input must be exactly hop_size (480");
}

TEST(FatalTest, HelperRejectsAnotherMessage) {
  // The matcher wants the whole line, not a prefix or a substring.
  EXPECT_FALSE(qor_testing::stderr_has_line("Params should exist!\n", "Params should exist"));
  EXPECT_FALSE(qor_testing::stderr_has_line("xParams should exist\n", "Params should exist"));
  EXPECT_TRUE(qor_testing::stderr_has_line("noise\nParams should exist\n", "Params should exist"));
}

}  // namespace
