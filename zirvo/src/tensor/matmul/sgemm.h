#pragma once
// The engine's single-precision general matrix multiplication: D := L * R for an m x n
// destination D, an m x k left operand L and a k x n right operand R, each given as a matrix
// view (pointer to element (0, 0), row stride, column stride, in elements). Any strides work
// (padded, transposed, zero, negative); the destination's previous contents are never read, and
// k = 0 gives zeros.
//
// Where the product runs decides how it is computed, never its size alone:
//   RealTime  the engine's own kernels at the process's kernel level, which allocate nothing and
//             take no lock. Every product of a per-frame pass runs here, however large.
//   Offline   products above kDirectMaxMacs multiply-adds whose strides suit it go to the BLIS
//             library, which keeps per-thread packing memory and takes locks on every call;
//             the rest run in the engine's kernels. For the analysis and enrollment passes,
//             which run away from the audio thread.
// This file pair is the only place that knows the library.

#include <cstdint>

#include "zirvo/src/tensor/kernels/matrix_view.h"

namespace zirvo::tensor::ops::matmul {

using kernels::ColStride;
using kernels::ConstMatrixView;
using kernels::GemmDims;
using kernels::MatrixView;
using kernels::RowStride;

enum class ProductPath : uint8_t { RealTime, Offline };

inline constexpr uint64_t kDirectMaxMacs = uint64_t{1} << 22;

void sgemm(GemmDims dims, MatrixView dst, ConstMatrixView lhs, ConstMatrixView rhs,
           ProductPath path = ProductPath::RealTime);

// Whether an Offline call with these extents and strides goes to the library.
bool sgemm_uses_library(GemmDims dims, MatrixView dst, ConstMatrixView lhs, ConstMatrixView rhs);

// For tests and benchmarks: the library whatever the size (the engine's kernels where the
// library cannot take the strides), and the engine's kernels at a given kernel level.
void sgemm_library(GemmDims dims, MatrixView dst, ConstMatrixView lhs, ConstMatrixView rhs);
void sgemm_direct_at(uint8_t level, GemmDims dims, MatrixView dst, ConstMatrixView lhs,
                     ConstMatrixView rhs);

}  // namespace zirvo::tensor::ops::matmul
