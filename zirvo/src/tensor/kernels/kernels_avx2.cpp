// The kernels for processors with AVX2 and FMA: 256-bit vectors (then 4-lane ones) with fused
// multiply-add. Their results equal the AVX-512 file's bit for bit.

#ifndef __AVX2__
#error "kernels_avx2.cpp must be compiled with AVX2 enabled (-mavx2)"
#endif
#ifndef __FMA__
#error "kernels_avx2.cpp must be compiled with FMA enabled (-mfma)"
#endif

#include <immintrin.h>

#include <cstdint>

namespace zirvo::kernels {
namespace {

#include "zirvo/src/tensor/kernels/vec4_fma.h"
#include "zirvo/src/tensor/kernels/vec8_avx2.h"

using VW = V8;  // the widest vectors
using VD = V8;  // the vectors of the dot products (8 lanes in both FMA files)

}  // namespace
}  // namespace zirvo::kernels

#define QOR_KERNEL_TABLE kernels_avx2
#include "zirvo/src/tensor/kernels/kernels_arch.h"
