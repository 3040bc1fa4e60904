// The channel normalisation kernel gives, at every level this processor runs, the bits of the
// batch normalisation's scalar operations in their order: the convolution bias, the folded scale
// and shift each rounded on its own (never fused), then ReLU. The cases cover channel counts and
// planes that leave lanes to the 4-lane vectors and to single values, a convolution bias
// shorter than the channels, strided statistics, and NaN, infinite and zero values.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "zirvo/tests/kernel_test_util.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Case {
  uint64_t channels;
  uint64_t plane;
  uint64_t bias_count;  // convolution bias values; 0: none
  uint64_t stride;      // of every statistic
  bool relu;
};

const Case kCases[] = {
    {1, 1, 0, 1, false},  {1, 32, 1, 1, true},     {3, 5, 2, 1, true},    {10, 96, 10, 1, true},
    {64, 8, 64, 1, true}, {64, 8, 0, 1, false},    {17, 33, 40, 1, true}, {9, 4, 5, 2, false},
    {23, 13, 7, 3, true}, {128, 16, 128, 1, true}, {5, 0, 5, 1, true},
};

// The layer's operations, one value at a time.
std::vector<float> reference(const Case& k, const std::vector<float>& x,
                             const std::vector<float> stats[4], const std::vector<float>& cb,
                             float eps) {
  std::vector<float> y = x;
  for (uint64_t c = 0; c < k.channels; ++c) {
    const float w = stats[0][c * k.stride], b = stats[1][c * k.stride];
    const float m = stats[2][c * k.stride], v = stats[3][c * k.stride];
    const volatile float scale = (1.0f / std::sqrt(v + eps)) * w;
    const volatile float product = m * scale;
    const float shift = b - product;
    for (uint64_t q = 0; q < k.plane; ++q) {
      float value = y[c * k.plane + q];
      if (c < k.bias_count) value = value + cb[c];
      const volatile float scaled = value * scale;
      value = scaled + shift;
      if (k.relu) value = value > 0.0f ? value : 0.0f;
      y[c * k.plane + q] = value;
    }
  }
  return y;
}

TEST(ChannelNormKernel, EveryLevelGivesTheLayersScalarOperations) {
  uint32_t seed = 11;
  for (const Case& k : kCases) {
    std::vector<float> stats[4];
    for (auto& s : stats) s = zirvo_test::random_values(k.channels * k.stride, seed++, -2.0f, 2.0f);
    for (float& v : stats[3]) v = std::fabs(v);
    if (k.channels > 2) {
      stats[3][2 * k.stride] = -1.0f;  // a negative variance: NaN scale and shift
      stats[0][k.stride] = 0.0f;       // a zero scale
    }
    std::vector<float> x = zirvo_test::random_values(k.channels * k.plane, seed++, -4.0f, 4.0f);
    const float specials[] = {kNaN, kInf, -kInf, -0.0f, 0.0f, -1e-30f};
    for (size_t i = 0; i < x.size(); i += 7) x[i] = specials[(i / 7) % 6];
    std::vector<float> cb = zirvo_test::random_values(k.bias_count, seed++);
    const float eps = 1e-5f;
    const std::vector<float> want = reference(k, x, stats, cb, eps);
    for (uint8_t level : zirvo_test::runnable_levels()) {
      std::vector<float> got = x;
      const zirvo::kernels::ChannelNormArgs args{got.data(),
                                                 k.channels,
                                                 k.plane,
                                                 stats[0].data(),
                                                 stats[1].data(),
                                                 stats[2].data(),
                                                 stats[3].data(),
                                                 k.stride,
                                                 k.stride,
                                                 k.stride,
                                                 k.stride,
                                                 eps,
                                                 cb.empty() ? nullptr : cb.data(),
                                                 k.bias_count,
                                                 k.relu};
      zirvo::kernels::table_for_level(level).channel_norm(args);
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(zirvo_test::same_value(got[i], want[i]))
            << "level " << int(level) << ", " << k.channels << " channels of " << k.plane
            << ", value " << i << ": " << got[i] << " vs " << want[i];
      }
    }
  }
}

}  // namespace
