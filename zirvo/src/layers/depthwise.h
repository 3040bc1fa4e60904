#pragma once
// Direct depthwise 2-D convolution kernels for 1x1, 1x3 and 3x3 kernels: computed on the
// input planes without a column matrix, in the widest vector blocks of the kernel level.
//
// Results: levels 0 and 1 are bit-identical, levels 2 and 3 are bit-identical (they fuse each
// multiply-add of a vector block), and the 1x1 kernel gives identical results at all levels.

#include <cstdint>

namespace zirvo::layers::conv2d {

// The argument record of the depthwise kernels.
struct DepthwiseArgs {
  const float* input;   // [C, H, W], row-major contiguous
  uint64_t input_count;
  const float* weight;  // channel oc owns T values at [oc * T, (oc + 1) * T), kernel-row-major
  uint64_t weight_count;
  float* output;        // [O, OH, OW]
  uint64_t output_count;
  uint64_t c, h, w;
  uint64_t o, oh, ow;
  uint64_t stride_h, stride_w;
  uint64_t padding_h, padding_w;
};

// At the process's kernel level.
void depthwise_1x1(const DepthwiseArgs& args);
void depthwise_1x3(const DepthwiseArgs& args);
void depthwise_3x3(const DepthwiseArgs& args);

// At a given kernel level (tests run every level the machine supports).
void depthwise_1x1_at(uint8_t level, const DepthwiseArgs& args);
void depthwise_1x3_at(uint8_t level, const DepthwiseArgs& args);
void depthwise_3x3_at(uint8_t level, const DepthwiseArgs& args);

}  // namespace zirvo::layers::conv2d
