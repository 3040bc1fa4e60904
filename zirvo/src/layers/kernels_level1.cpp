// Kernel level 1: 128-bit SSE4.1 vectors, product and sum rounded separately.

#include <smmintrin.h>

#include <cstdint>

namespace zirvo::layers::kernels {
namespace {

#include "zirvo/src/layers/kernels_v4.h"

struct V4 : V4Common {
  static R madd(R a, R b, R c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
  static R round_even(R v) { return _mm_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
};
using VW = V4;

}  // namespace
}  // namespace zirvo::layers::kernels

#define QOR_KERNEL_TABLE kernels_level1
#include "zirvo/src/layers/kernels_impl.h"
