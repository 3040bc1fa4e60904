#pragma once
// Direct depthwise 2-D convolution kernels for 1x1, 1x3 and 3x3 kernels: computed on the
// input planes without a column matrix, in the widest vector blocks of the kernel level.
//
// Results: levels 0 and 1 are bit-identical, levels 2 and 3 are bit-identical (they fuse each
// multiply-add of a vector block), and the 1x1 kernel gives identical results at all levels.

#include <cstdint>

#include "zirvo/src/tensor/kernels/kernel_table.h"

namespace zirvo::layers::conv2d {

// The argument record of the depthwise kernels (defined with the kernel table).
using DepthwiseArgs = kernels::DepthwiseArgs;

// At the process's kernel level.
void depthwise_1x1(const DepthwiseArgs& args);
void depthwise_1x3(const DepthwiseArgs& args);
void depthwise_3x3(const DepthwiseArgs& args);

// At a given kernel level (tests run every level the machine supports).
void depthwise_1x1_at(uint8_t level, const DepthwiseArgs& args);
void depthwise_1x3_at(uint8_t level, const DepthwiseArgs& args);
void depthwise_3x3_at(uint8_t level, const DepthwiseArgs& args);

}  // namespace zirvo::layers::conv2d
