#pragma once
// The engine's one matrix product: out := a * b over the first two used dimensions of each
// tensor, in one call of the GEMM wrapper on the calling thread. Strided operands (transposed
// views, padded rows, column matrices) are passed as strides, never copied; out's previous
// contents are never read.
//
// `path` says where the product runs (sgemm.h): the default, RealTime, never allocates or locks
// and is the only choice for per-frame work; analysis and enrollment passes may pass Offline to
// let large products use the library.

#include "zirvo/src/tensor/matmul/sgemm.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::tensor::ops::matmul {

// a is M x K, b must be K x N and out M x N (each of rank 2 to 4; only the first two used
// dimensions are read). Stops with a message when the inner dimensions differ, when out is not
// M x N, or when an operand's strides address an element outside its tensor (offset below 0 or
// at or above its len); a rank outside 2..4 is a fatal index error.
void matmul(const Tensor& a, const Tensor& b, Tensor& out,
            ProductPath path = ProductPath::RealTime) noexcept;

// The plan of a stored right operand whose columns are nonzero in few rows (sgemm.h); no plan
// for a tensor of another rank or whose strides leave it.
BandPlan plan_bands(const Tensor& b) noexcept;

// matmul on the RealTime path with b's plan: the same checks and bit for bit the same result,
// skipping the rows where b's columns are zero whenever that keeps every bit (sgemm_banded).
// Without a plan (null) it is matmul.
void matmul_banded(const Tensor& a, const Tensor& b, const BandPlan* plan, Tensor& out) noexcept;

}  // namespace zirvo::tensor::ops::matmul
