#include "zirvo/src/layers/depthwise.h"

#include <cstdint>
#include <limits>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/tensor/kernels/kernel_table.h"
#include "zirvo/src/tensor/kernels/simd_level.h"

namespace zirvo::layers::conv2d {

namespace {

using KernelFn = void (*)(const DepthwiseArgs&, uint64_t, uint64_t);

// The set-up shared by every shape and level: the checks that keep every read and write
// inside the three buffers, then the kernel over the channels the weight covers.
void run(const DepthwiseArgs& a, uint64_t taps, KernelFn kernel) {
  if (a.in.channels == 0) fatal("attempt to divide by zero");
  const auto plane_out = checked_mul(a.out.height, a.out.width);
  if (!plane_out) fatal("depthwise convolution output plane size overflows");
  if (*plane_out == 0) fatal("empty plane size");
  const uint64_t by_output = a.output.count / *plane_out;
  const uint64_t by_weight = a.weight.count / taps;
  const uint64_t channels = by_output < by_weight ? by_output : by_weight;
  if (channels == 0) return;
  const uint64_t multiplier = a.out.channels / a.in.channels;
  if (multiplier == 0) fatal("attempt to divide by zero");

  // The kernels work in signed 64-bit index arithmetic: keep every size far below its range.
  constexpr uint64_t kLimit = std::numeric_limits<int32_t>::max();
  if (a.in.height > kLimit || a.in.width > kLimit || a.out.height > kLimit ||
      a.out.width > kLimit || a.stride.h > kLimit || a.stride.w > kLimit || a.padding.h > kLimit ||
      a.padding.w > kLimit) {
    fatal("depthwise convolution sizes out of range");
  }
  // Every input plane read must lie inside the input: the last channel reads the highest one.
  const uint64_t plane_in = a.in.height * a.in.width;
  const uint64_t last_plane = (channels - 1) / multiplier;
  const auto end = checked_mul(last_plane + 1, plane_in);
  if (!end || *end > a.input.count) fatal("depthwise convolution input plane out of range");
  kernel(a, channels, multiplier);
}

}  // namespace

void depthwise_1x1_at(uint8_t level, const DepthwiseArgs& args) {
  run(args, 1, kernels::table_for_level(level).depthwise_1x1);
}
void depthwise_1x3_at(uint8_t level, const DepthwiseArgs& args) {
  run(args, 3, kernels::table_for_level(level).depthwise_1x3);
}
void depthwise_3x3_at(uint8_t level, const DepthwiseArgs& args) {
  run(args, 9, kernels::table_for_level(level).depthwise_3x3);
}

void depthwise_1x1(const DepthwiseArgs& args) {
  run(args, 1, kernels::current_table().depthwise_1x1);
}
void depthwise_1x3(const DepthwiseArgs& args) {
  run(args, 3, kernels::current_table().depthwise_1x3);
}
void depthwise_3x3(const DepthwiseArgs& args) {
  run(args, 9, kernels::current_table().depthwise_3x3);
}

}  // namespace zirvo::layers::conv2d
