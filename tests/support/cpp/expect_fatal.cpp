/*
 * Searches captured error output for a message that fills a whole line, and wraps that search as a
 * gtest matcher for EXPECT_FATAL.
 */
#include "tests/support/cpp/expect_fatal.h"

#include <csignal>

namespace qor_testing {

bool stderr_has_line(std::string_view output, std::string_view message) {
  size_t start = 0;
  // The bound includes size() so that an empty last line is still compared. For "a\n" the second
  // pass starts at 2, the size, and compares an empty line; start then becomes 3 and the loop
  // ends.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    if (output.substr(start, end - start) == message) return true;
    start = end + 1;
  }
  return false;
}

namespace {
class FatalLineMatcher {
 public:
  using is_gtest_matcher = void;
  explicit FatalLineMatcher(std::string message) : message_(std::move(message)) {}
  bool MatchAndExplain(const std::string& output, std::ostream*) const {
    return stderr_has_line(output, message_);
  }
  void DescribeTo(std::ostream* os) const { *os << "has the line \"" << message_ << "\""; }
  void DescribeNegationTo(std::ostream* os) const { *os << "has no line \"" << message_ << "\""; }

 private:
  std::string message_;
};
}  // namespace

testing::Matcher<const std::string&> FatalLine(std::string message) {
  return FatalLineMatcher(std::move(message));
}

}  // namespace qor_testing
