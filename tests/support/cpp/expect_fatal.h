#pragma once
// EXPECT_FATAL(statement, "message"): the statement, run in a death-test child, must stop
// through zirvo::fatal with exactly `message` as one whole line of its standard error.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qor_testing {

// True when `output` holds `message` as one complete line.
bool stderr_has_line(std::string_view output, std::string_view message);

// gtest matcher over the child's captured standard error.
testing::Matcher<const std::string&> FatalLine(std::string message);

}  // namespace qor_testing

#define EXPECT_FATAL(statement, message) \
  EXPECT_EXIT(statement, testing::KilledBySignal(SIGABRT), qor_testing::FatalLine(message))
