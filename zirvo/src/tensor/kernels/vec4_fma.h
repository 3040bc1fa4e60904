// 4-lane vectors with fused multiply-add, shared by the instruction-set files with FMA (AVX2 and
// AVX-512). Included inside the anonymous namespace of a file compiled with FMA enabled.

#include "zirvo/src/tensor/kernels/vec4.h"

struct V4 : V4Common {
  static R madd(R a, R b, R c) { return _mm_fmadd_ps(a, b, c); }
  // One fused multiply-add on a single value: a column outside the vectors is rounded exactly as
  // a lane inside them, whatever the vector width that covers the other columns.
  static float madd1(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
  }
  static R round_even(R v) {
    return _mm_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
};
