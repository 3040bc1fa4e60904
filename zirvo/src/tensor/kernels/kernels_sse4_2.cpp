// The kernels for processors with SSE4.2: 128-bit vectors, product and sum rounded separately.
// Their results equal the baseline file's bit for bit.

#ifndef __SSE4_2__
#error "kernels_sse4_2.cpp must be compiled with SSE4.2 enabled (-msse4.2)"
#endif

#include <smmintrin.h>

#include <cstdint>

namespace zirvo::kernels {
namespace {

#include "zirvo/src/tensor/kernels/vec4.h"

struct V4 : V4Common, SeparateMultiplyAdd {
  static R round_even(R v) {
    return _mm_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
};
using VW = V4;  // the widest vectors
using VD = V4;  // the vectors of the dot products

}  // namespace
}  // namespace zirvo::kernels

#define QOR_KERNEL_TABLE kernels_sse4_2
#include "zirvo/src/tensor/kernels/kernels_arch.h"
