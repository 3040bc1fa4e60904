#pragma once
// The one way the library stops on a violated internal invariant: print the fixed message
// on its own line to standard error and abort. Recoverable failures never come here.

#include <string_view>

namespace zirvo {

[[noreturn]] void fatal(std::string_view message) noexcept;

// Stops with `message` unless `condition` holds. The message is fixed text: no formatting.
inline void check(bool condition, std::string_view message) noexcept {
  if (!condition) [[unlikely]] {
    fatal(message);
  }
}

}  // namespace zirvo
