#pragma once
// The table of hand-written vector kernels, one per kernel level (see simd_level.h).
//
// Each level's kernels are compiled in their own file with that level's instruction-set
// flags; nothing compiled with wide instructions is reachable except through this table.
// The entries receive arguments that the callers (depthwise.cpp, gru_cell.cpp, the matrix
// product wrapper) have already validated: every read and write they make lies inside the
// buffers described. This header includes nothing with inline functions, so the kernel
// files share no inline code with the rest of the library.

#include <cstdint>

namespace zirvo::layers::conv2d {
struct DepthwiseArgs;
}

namespace zirvo::layers::kernels {

// C := A * B for an m x n destination, every matrix addressed as base + row * rs + col * cs.
// The destination's previous contents are never read. A k of 0 gives zeros.
struct GemmArgs {
  uint64_t m, n, k;
  float* c;
  int64_t rsc, csc;
  const float* a;
  int64_t rsa, csa;
  const float* b;
  int64_t rsb, csb;
};

struct KernelTable {
  // Depthwise direct kernels over channels 0 .. channels - 1 with the given channel
  // multiplier (output channel oc reads input channel oc / multiplier).
  void (*depthwise_1x1)(const conv2d::DepthwiseArgs& args, uint64_t channels, uint64_t multiplier);
  void (*depthwise_1x3)(const conv2d::DepthwiseArgs& args, uint64_t channels, uint64_t multiplier);
  void (*depthwise_3x3)(const conv2d::DepthwiseArgs& args, uint64_t channels, uint64_t multiplier);
  // One GRU cell over `rows` rows of hidden size `hidden`; the biases are both present or
  // both null.
  void (*gru_rows)(const float* gx, const float* gh, const float* bias_ih, const float* bias_hh,
                   float* h, uint64_t hidden, uint64_t rows);
  // Matrix product when B's rows are contiguous (csb == 1).
  void (*gemm_rows)(const GemmArgs& args);
  // Matrix product when A's rows and B's columns are contiguous (csa == 1, rsb == 1).
  void (*gemm_dots)(const GemmArgs& args);
};

extern const KernelTable kernels_level0;
extern const KernelTable kernels_level1;
extern const KernelTable kernels_level2;
extern const KernelTable kernels_level3;

// The table for a level (0..3; other values give level 0).
const KernelTable& table_for_level(uint8_t level) noexcept;

// The table of this process's kernel level.
const KernelTable& current_table() noexcept;

// Whether this processor can run the kernels of `level` (for tests that run every level
// the machine supports; level 2 runs wherever its 512-bit instructions are usable, even when
// the processor lacks other parts of the level-2 set).
bool level_runnable(uint8_t level) noexcept;

}  // namespace zirvo::layers::kernels
