// 8-lane AVX2 vectors with fused multiply-add, shared by the AVX2 and AVX-512 files. Included
// inside the anonymous namespace of a file compiled with AVX2 and FMA enabled.

struct V8 {
  static constexpr int N = 8;
  using R = __m256;
  static R zero() { return _mm256_setzero_ps(); }
  static R set1(float v) { return _mm256_set1_ps(v); }
  static R loadu(const float* p) { return _mm256_loadu_ps(p); }
  static void storeu(float* p, R v) { _mm256_storeu_ps(p, v); }
  // Returns p[0], p[2] and so on to p[14], but reads 16 floats, so p[15] must be readable too.
  static R load_even(const float* p) {
    const __m256 t =
        _mm256_shuffle_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), _MM_SHUFFLE(2, 0, 2, 0));
    // The shuffle works within 128-bit halves and leaves elements 0 2 8 10 4 6 12 14; swapping the
    // middle 64-bit pairs puts them in order.
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(t), _MM_SHUFFLE(3, 1, 2, 0)));
  }
  static R add(R a, R b) { return _mm256_add_ps(a, b); }
  static R sub(R a, R b) { return _mm256_sub_ps(a, b); }
  static R mul(R a, R b) { return _mm256_mul_ps(a, b); }
  static R div(R a, R b) { return _mm256_div_ps(a, b); }
  static R sqrt(R a) { return _mm256_sqrt_ps(a); }
  static R madd(R a, R b, R c) { return _mm256_fmadd_ps(a, b, c); }
  // Operand order matters: where either lane is NaN, or both are zeros, the result is b's lane.
  static R max_keep_b(R a, R b) { return _mm256_max_ps(a, b); }
  static R min(R a, R b) { return _mm256_min_ps(a, b); }
  static R round_even(R v) {
    return _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  static R pow2(R k) {
    // Adds k to the exponent field of 1.0f: k = 3 gives 0x41000000, which is 8. Exact for whole k
    // from -126 to 127.
    const __m256i bits = _mm256_add_epi32(_mm256_slli_epi32(_mm256_cvttps_epi32(k), 23),
                                          _mm256_set1_epi32(0x3F800000));
    return _mm256_castsi256_ps(bits);
  }
};
