#pragma once
// The engine's single-precision general matrix multiplication: D := L * R for an m x n
// destination D, an m x k left operand L and a k x n right operand R, each given by a pointer to
// element (0, 0), a column stride and a row stride in elements. Any strides work (padded,
// transposed, zero, negative); the destination's previous contents are never read, and k = 0
// gives zeros.
//
// Two paths serve it. Products up to kDirectMaxMacs multiply-adds (every per-frame product of
// the streaming networks: single-row products, the small convolution products) run in the
// engine's own kernels at the process's kernel level, which allocate nothing and take no lock.
// Larger products, when their strides suit the library, go to the BLIS library, which keeps
// per-thread packing memory and takes a lock per call; they come from the analysis and
// enrollment networks, which run outside the audio thread. This file pair is the only place
// that knows the library.

#include <cstdint>

namespace zirvo::tensor::ops::matmul {

inline constexpr uint64_t kDirectMaxMacs = uint64_t{1} << 22;

void sgemm(uint64_t m, uint64_t n, uint64_t k, float* dst, int64_t dst_cs, int64_t dst_rs,
           const float* lhs, int64_t lhs_cs, int64_t lhs_rs, const float* rhs, int64_t rhs_cs,
           int64_t rhs_rs);

// For tests and benchmarks: force one path. `Library` falls back to the direct path where the
// library cannot take the strides.
enum class GemmPath : uint8_t { Auto, Direct, Library };

void sgemm_via(GemmPath path, uint64_t m, uint64_t n, uint64_t k, float* dst, int64_t dst_cs,
               int64_t dst_rs, const float* lhs, int64_t lhs_cs, int64_t lhs_rs, const float* rhs,
               int64_t rhs_cs, int64_t rhs_rs);

// Direct path at a given kernel level (tests run every level the machine supports).
void sgemm_direct_at(uint8_t level, uint64_t m, uint64_t n, uint64_t k, float* dst,
                     int64_t dst_cs, int64_t dst_rs, const float* lhs, int64_t lhs_cs,
                     int64_t lhs_rs, const float* rhs, int64_t rhs_cs, int64_t rhs_rs);

// Whether the library would serve this call (its size and strides).
bool sgemm_uses_library(uint64_t m, uint64_t n, uint64_t k, int64_t dst_cs, int64_t dst_rs,
                        int64_t lhs_cs, int64_t lhs_rs, int64_t rhs_cs, int64_t rhs_rs);

}  // namespace zirvo::tensor::ops::matmul
