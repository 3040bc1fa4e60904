// 16-lane AVX-512 vectors with fused multiply-add. Included inside the anonymous namespace of
// the AVX-512 file.

struct V16 {
  static constexpr int N = 16;
  using R = __m512;
  static R zero() { return _mm512_setzero_ps(); }
  static R set1(float v) { return _mm512_set1_ps(v); }
  static R loadu(const float* p) { return _mm512_loadu_ps(p); }
  static void storeu(float* p, R v) { _mm512_storeu_ps(p, v); }
  static R load_even(const float* p) {
    const __m512i even =
        _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    return _mm512_permutex2var_ps(_mm512_loadu_ps(p), even, _mm512_loadu_ps(p + 16));
  }
  static R add(R a, R b) { return _mm512_add_ps(a, b); }
  static R sub(R a, R b) { return _mm512_sub_ps(a, b); }
  static R mul(R a, R b) { return _mm512_mul_ps(a, b); }
  static R div(R a, R b) { return _mm512_div_ps(a, b); }
  // Every lane kept by the mask: the plain form's undefined pass-through operand trips the
  // compiler's uninitialised-value warning.
  static R sqrt(R a) { return _mm512_maskz_sqrt_ps(static_cast<__mmask16>(0xFFFF), a); }
  static R madd(R a, R b, R c) { return _mm512_fmadd_ps(a, b, c); }
  static R max_keep_b(R a, R b) { return _mm512_max_ps(a, b); }
  static R min(R a, R b) { return _mm512_min_ps(a, b); }
  static R round_even(R v) {
    return _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  static R pow2(R k) {
    const __m512i bits = _mm512_add_epi32(_mm512_slli_epi32(_mm512_cvttps_epi32(k), 23),
                                          _mm512_set1_epi32(0x3F800000));
    return _mm512_castsi512_ps(bits);
  }
};
