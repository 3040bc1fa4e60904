#pragma once
// The table of hand-written vector kernels, one per instruction set (see simd_level.h for the
// kernel levels that select them).
//
// Each instruction set's kernels are compiled in their own file with that set's flags; nothing
// compiled with wide instructions is reachable except through this table. The entries receive
// arguments that the callers (the depthwise convolution, the GRU cell, the matrix product
// wrapper, the batch normalisation) have already validated: every read and write they make lies inside the buffers
// described. The kernel files only read the fields of the records below and call nothing
// inline from the rest of the library, so no code compiled with wide instructions can be
// picked by the linker for a caller elsewhere.

#include <cstdint>

#include "zirvo/src/tensor/kernels/conv_axes.h"
#include "zirvo/src/tensor/kernels/matrix_view.h"

namespace zirvo::kernels {

// The argument record of the depthwise kernels.
struct DepthwiseArgs {
  SpanOf<const float> input;  // [C, H, W], row-major contiguous
  SpanOf<const float>
      weight;            // channel oc owns T values at [oc * T, (oc + 1) * T), kernel-row-major
  SpanOf<float> output;  // [O, OH, OW]
  MapExtent in;          // C, H, W
  MapExtent out;         // O, OH, OW
  ConvStride stride;
  ConvPadding padding;
};

// C := A * B for an m x n destination. The destination's previous contents are never read. A k
// of 0 gives zeros.
struct GemmArgs {
  GemmDims dims;
  MatrixView c;
  ConstMatrixView a;
  ConstMatrixView b;
};

// The argument record of the channel normalisation kernel: per channel c the folded
//   scale = (1 / sqrt(var[c] + eps)) * weight[c],  shift = bias[c] - mean[c] * scale
// then every value x of the channel's plane becomes ((x + conv_bias[c]) * scale) + shift, each
// operation rounded on its own, and then ReLU (x when x > 0, else +0) when asked.
struct ChannelNormArgs {
  float* data;  // `channels` planes of `plane` values, one after the other
  uint64_t channels;
  uint64_t plane;
  // Channel c's statistic is at c * its stride; all of them lie inside their tensors.
  const float* weight;
  const float* bias;
  const float* mean;
  const float* var;
  uint64_t weight_stride, bias_stride, mean_stride, var_stride;
  float eps;
  // The bias of the convolution that wrote the planes, added first to channels below
  // conv_bias_count (contiguous); null: none.
  const float* conv_bias;
  uint64_t conv_bias_count;
  bool relu;
};

struct KernelTable {
  // Depthwise direct kernels over channels 0 .. channels - 1 with the given channel
  // multiplier (output channel oc reads input channel oc / multiplier).
  void (*depthwise_1x1)(const DepthwiseArgs& args, uint64_t channels, uint64_t multiplier);
  void (*depthwise_1x3)(const DepthwiseArgs& args, uint64_t channels, uint64_t multiplier);
  void (*depthwise_3x3)(const DepthwiseArgs& args, uint64_t channels, uint64_t multiplier);
  // One GRU cell over `rows` rows of hidden size `hidden`; the biases are both present or
  // both null.
  void (*gru_rows)(const float* gx, const float* gh, const float* bias_ih, const float* bias_hh,
                   float* h, uint64_t hidden, uint64_t rows);
  // Matrix product when B's rows are contiguous (b.cs == 1).
  void (*gemm_rows)(const GemmArgs& args);
  // Matrix product when A's rows and B's columns are contiguous (a.cs == 1, b.rs == 1).
  void (*gemm_dots)(const GemmArgs& args);
  // Batch normalisation of channel planes in place, with the convolution bias before it and
  // ReLU after it in the same pass.
  void (*channel_norm)(const ChannelNormArgs& args);
};

// One table per instruction set, each defined in the file of that name.
extern const KernelTable kernels_baseline;
extern const KernelTable kernels_sse4_2;
extern const KernelTable kernels_avx2;
extern const KernelTable kernels_avx512;

// The table for a kernel level (0..3; other values give the baseline).
const KernelTable& table_for_level(uint8_t level) noexcept;

// The table of this process's kernel level.
const KernelTable& current_table() noexcept;

// Whether this processor can run the kernels of `level` (for tests and benchmarks that run
// every level the machine supports). A level's kernels need only the instruction sets their
// file is compiled with, so level 2 runs wherever its 512-bit instructions are usable, even
// when the processor lacks other parts of the level-2 set.
bool level_runnable(uint8_t level) noexcept;

}  // namespace zirvo::kernels
