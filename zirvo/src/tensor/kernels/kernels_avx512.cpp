// The kernels for processors with AVX-512 (F, VL, BW, DQ): 512-bit vectors (then 4-lane ones)
// with fused multiply-add. Their results equal the AVX2 file's bit for bit: every value is the
// same chain of fused multiply-adds, and the dot products keep the AVX2 file's 8 lanes so that
// their lane sums have the same shape.

#if !defined(__AVX512F__) || !defined(__AVX512VL__) || !defined(__AVX512BW__) || \
    !defined(__AVX512DQ__)
#error "kernels_avx512.cpp must be compiled with AVX-512 F, VL, BW and DQ enabled"
#endif
#if !defined(__AVX2__) || !defined(__FMA__)
#error "kernels_avx512.cpp must be compiled with AVX2 and FMA enabled"
#endif

#include <immintrin.h>

#include <cstdint>

namespace zirvo::kernels {
namespace {

#include "zirvo/src/tensor/kernels/vec4_fma.h"
#include "zirvo/src/tensor/kernels/vec8_avx2.h"
#include "zirvo/src/tensor/kernels/vec16_avx512.h"

using VW = V16;  // the widest vectors
using VD = V8;   // the vectors of the dot products

}  // namespace
}  // namespace zirvo::kernels

#define QOR_KERNEL_TABLE kernels_avx512
#include "zirvo/src/tensor/kernels/kernels_arch.h"
