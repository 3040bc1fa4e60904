#pragma once
// Helpers shared by the kernel suites: the levels this machine runs, bitwise comparison and a
// seeded generator of test values.

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "zirvo/src/tensor/kernels/kernel_table.h"

namespace zirvo_test {

inline std::vector<uint8_t> runnable_levels() {
  std::vector<uint8_t> levels;
  for (uint8_t level = 0; level < 4; ++level) {
    if (zirvo::kernels::level_runnable(level)) levels.push_back(level);
  }
  return levels;
}

// Same bits, or both NaN.
inline bool same_value(float a, float b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

inline std::vector<float> random_values(size_t n, uint32_t seed, float lo = -2.0f,
                                        float hi = 2.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

}  // namespace zirvo_test
