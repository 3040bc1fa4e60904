// Kernel level 0: generic code for any x86-64 processor (128-bit baseline vectors, product and
// sum rounded separately, library round-to-nearest-even).

#include <emmintrin.h>
#include <math.h>

#include <cstdint>

namespace zirvo::layers::kernels {
namespace {

#include "zirvo/src/layers/kernels_v4.h"

struct V4 : V4Common {
  static R madd(R a, R b, R c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
  static R round_even(R v) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    for (float& l : lanes) l = nearbyintf(l);
    return _mm_load_ps(lanes);
  }
};
using VW = V4;

}  // namespace
}  // namespace zirvo::layers::kernels

#define QOR_KERNEL_TABLE kernels_level0
#include "zirvo/src/layers/kernels_impl.h"
