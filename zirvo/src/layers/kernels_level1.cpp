// Kernel level 1: 128-bit SSE4.1 vectors, product and sum rounded separately.

#include <smmintrin.h>

#include <cstdint>

namespace zirvo::layers::kernels {
namespace {

struct V4 {
  static constexpr int N = 4;
  using R = __m128;
  static R zero() { return _mm_setzero_ps(); }
  static R set1(float v) { return _mm_set1_ps(v); }
  static R loadu(const float* p) { return _mm_loadu_ps(p); }
  static void storeu(float* p, R v) { _mm_storeu_ps(p, v); }
  static R load_even(const float* p) {
    return _mm_shuffle_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _MM_SHUFFLE(2, 0, 2, 0));
  }
  static R add(R a, R b) { return _mm_add_ps(a, b); }
  static R sub(R a, R b) { return _mm_sub_ps(a, b); }
  static R mul(R a, R b) { return _mm_mul_ps(a, b); }
  static R div(R a, R b) { return _mm_div_ps(a, b); }
  static R madd(R a, R b, R c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
  static R max_keep_b(R a, R b) { return _mm_max_ps(a, b); }
  static R min(R a, R b) { return _mm_min_ps(a, b); }
  static R round_even(R v) { return _mm_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static R pow2(R k) {
    const __m128i bits = _mm_add_epi32(_mm_slli_epi32(_mm_cvttps_epi32(k), 23),
                                       _mm_set1_epi32(0x3F800000));
    return _mm_castsi128_ps(bits);
  }
};
using VW = V4;

}  // namespace
}  // namespace zirvo::layers::kernels

#define QOR_KERNEL_TABLE kernels_level1
#include "zirvo/src/layers/kernels_impl.h"
