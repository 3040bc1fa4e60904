// 4-lane vectors with fused multiply-add, shared by the two fused kernel levels (2 and 3).
// Included inside the anonymous namespace of a level file compiled with FMA enabled.

#include "zirvo/src/layers/kernels_v4.h"

struct V4 : V4Common {
  static R madd(R a, R b, R c) { return _mm_fmadd_ps(a, b, c); }
  static R round_even(R v) { return _mm_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
};
