#pragma once
// A duration as the model file stores it and the voice-activity settings count it: whole
// seconds plus nanoseconds. It sits here, below the model-file reader and the signal
// processing that both use it, so that neither has to reach into the other for it.

#include <compare>
#include <cstdint>

namespace zirvo {

inline constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Normalised to nanoseconds < 10^9.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  float as_seconds() const noexcept {
    return static_cast<float>(seconds) + static_cast<float>(nanoseconds) / 1e9f;
  }
  bool operator==(const Duration&) const = default;
  // Ordered by seconds, then nanoseconds.
  auto operator<=>(const Duration&) const = default;
};

}  // namespace zirvo
