// The kernels for any x86-64 processor: 128-bit baseline vectors, product and sum rounded
// separately, the C library's round-to-nearest-even (the baseline has no rounding instruction).

#if defined(__SSE4_1__) || defined(__AVX__)
#error \
    "kernels_baseline.cpp must be compiled for the x86-64 baseline, without wider instruction sets"
#endif

#include <emmintrin.h>
#include <math.h>

#include <cstdint>

namespace zirvo::kernels {
namespace {

#include "zirvo/src/tensor/kernels/vec4.h"

struct V4 : V4Common, SeparateMultiplyAdd {
  static R round_even(R v) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    for (float& l : lanes) l = nearbyintf(l);
    return _mm_load_ps(lanes);
  }
};
using VW = V4;  // the widest vectors
using VD = V4;  // the vectors of the dot products

}  // namespace
}  // namespace zirvo::kernels

#define QOR_KERNEL_TABLE kernels_baseline
#include "zirvo/src/tensor/kernels/kernels_arch.h"
