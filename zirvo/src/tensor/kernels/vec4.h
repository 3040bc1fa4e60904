// 4-lane vector operations shared by every instruction-set file. The files differ only in how a
// multiply-add and the round-to-nearest-even are done, which each adds in its own V4.
// Included inside the anonymous namespace of an instruction-set file, so it is compiled with
// that file's flags; it uses nothing beyond the x86-64 baseline.

struct V4Common {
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
  static R sqrt(R a) { return _mm_sqrt_ps(a); }
  static R max_keep_b(R a, R b) { return _mm_max_ps(a, b); }
  static R min(R a, R b) { return _mm_min_ps(a, b); }
  static R pow2(R k) {
    const __m128i bits =
        _mm_add_epi32(_mm_slli_epi32(_mm_cvttps_epi32(k), 23), _mm_set1_epi32(0x3F800000));
    return _mm_castsi128_ps(bits);
  }
};

// The multiply-add of the files without fused multiply-add: the product is rounded, then the
// sum. The scalar form is the one lane of the vector form, so a column that misses the vectors
// is rounded exactly like one inside them.
struct SeparateMultiplyAdd {
  static __m128 madd(__m128 a, __m128 b, __m128 c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
  static float madd1(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_add_ss(_mm_mul_ss(_mm_set_ss(a), _mm_set_ss(b)), _mm_set_ss(c)));
  }
};
