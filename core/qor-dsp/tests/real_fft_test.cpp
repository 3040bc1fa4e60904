/*
 * Runs RealFft on many lengths and checks its results, its choice of method, its behaviour while
 * executing and its survival of moves. The accuracy test takes signals and spectra from a
 * generated reference set, looked up by a letter plus the length, and compares both directions
 * within a bound that grows with the input's norm. The allocation tests build the transform and
 * fill its own input buffer first and open the counting scope afterwards, so that only execution
 * is counted.
 */
#include "core/qor-dsp/src/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "tests/support/cpp/reference_data.h"
#include "tests/support/cpp/alloc_counter.h"

namespace {

using qor_dsp::fft::kMaxAllocationFreeLength;
using qor_dsp::fft::RealFft;

// Squares and sums in double, so the tolerances built on it add no float round-off of their own.
// An empty vector gives 0.
double norm2(const std::vector<float>& v) {
  double s = 0.0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

TEST(RealFft, MatchesNumpyForEveryLengthUpTo600AndTheStreamLengths) {
  const auto ref = qor_testing::ReferenceData::generate("fft");
  ASSERT_TRUE(ref.ok());
  const std::vector<std::uint32_t> lengths = ref.u32("lengths");
  // Pins the number of lengths, so a reference set that shrank cannot pass with less coverage.
  ASSERT_EQ(lengths.size(), 606u);
  int chirp = 0, complex = 0, real = 0;
  for (std::uint32_t n : lengths) {
    const std::string tag = std::to_string(n);
    RealFft fft(n);
    ASSERT_EQ(fft.size(), n);
    // A real signal of n samples needs only the bins from 0 to n / 2: 221 for n = 441, 481 for n =
    // 960 and 1 for n = 1.
    ASSERT_EQ(fft.bins(), n / 2 + 1);
    chirp += fft.method() == RealFft::Method::Chirp;
    complex += fft.method() == RealFft::Method::Complex;
    real += fft.method() == RealFft::Method::Real;

    // Forward: error bounded relative to the signal's energy (float round-off grows slowly
    // with N); any indexing or sign fault gives errors of the order of the signal itself.
    const std::vector<float> x = ref.f32("x" + tag);
    // The reference spectrum is interleaved: bin k has its real part at 2k and its imaginary part
    // at 2k + 1.
    const std::vector<double> expected = ref.f64("X" + tag);
    std::vector<std::complex<float>> spectrum(fft.bins());
    fft.forward(x, spectrum);
    // A signal of norm 10 may be off by 2.1e-5 per component. The added 1e-6 keeps the bound above
    // zero when the signal is silent.
    const double forward_tol = 2e-6 * norm2(x) + 1e-6;
    for (std::size_t k = 0; k < fft.bins(); ++k) {
      ASSERT_NEAR(spectrum[k].real(), expected[2 * k], forward_tol) << "N=" << n << " bin " << k;
      ASSERT_NEAR(spectrum[k].imag(), expected[2 * k + 1], forward_tol)
          << "N=" << n << " bin " << k;
    }

    // Inverse of a random (non-Hermitian at 0 and Nyquist) spectrum, unnormalised.
    const std::vector<float> y_spec = ref.f32("Y" + tag);
    const std::vector<double> y_expected = ref.f64("y" + tag);
    std::vector<std::complex<float>> bins(fft.bins());
    for (std::size_t k = 0; k < bins.size(); ++k) bins[k] = {y_spec[2 * k], y_spec[2 * k + 1]};
    std::vector<float> y(n);
    fft.inverse(bins, y);
    // The norm covers the real and imaginary parts as stored, without counting the mirrored half
    // of the spectrum.
    const double inverse_tol = 4e-6 * norm2(y_spec) + 1e-6;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_NEAR(y[i], y_expected[i], inverse_tol) << "N=" << n << " sample " << i;
    }
  }
  // All three methods were exercised.
  EXPECT_GT(chirp, 100);
  EXPECT_GT(complex, 10);
  EXPECT_GT(real, 100);
}

// 960 and 3840 are even with no prime factor above 5. 441 = 3^2 * 7^2 and 1 are odd, so they
// cannot be halved into a complex transform of n / 2. 3833 is prime, and 2 * 1031 shows that being
// even does not help when a large prime remains.
TEST(RealFft, MethodFollowsTheFactorsOfTheLength) {
  EXPECT_EQ(RealFft(960).method(), RealFft::Method::Real);
  EXPECT_EQ(RealFft(3840).method(), RealFft::Method::Real);
  EXPECT_EQ(RealFft(441).method(), RealFft::Method::Complex);
  EXPECT_EQ(RealFft(1).method(), RealFft::Method::Complex);
  const RealFft prime(3833);
  EXPECT_EQ(prime.method(), RealFft::Method::Chirp);
  // The chirp method computes the transform as a convolution, which needs at least 2n - 1 = 7665
  // points to keep wrapped terms off the results. 7665 = 3 * 5 * 7 * 73 is not 7-smooth itself, so
  // the work size has to be a longer length.
  EXPECT_GE(prime.work_size(), 2u * 3833 - 1);
  EXPECT_TRUE(qor_dsp::fft::is_smooth(prime.work_size(), 7));
  EXPECT_EQ(RealFft(2 * 1031).method(), RealFft::Method::Chirp);
}

TEST(RealFft, ExecutionNeverAllocatesNorLocks) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "sanitizer owns malloc";
  // FFTW's own real transforms allocate while executing for many of these lengths.
  std::vector<std::size_t> lengths;
  for (std::size_t n = 1; n <= 600; ++n) lengths.push_back(n);
  for (std::size_t n : {882u, 960u, 1031u, 1920u, 3833u, 3840u, 4096u, 7919u, 12000u})
    lengths.push_back(n);
  for (std::size_t n : lengths) {
    RealFft fft(n);
    std::fill(fft.forward_input().begin(), fft.forward_input().end(), 0.25f);
    // Opened after planning and filling, so what the constructor allocates is not counted. Each
    // length gets a fresh scope.
    qor_testing::CountingScope scope;
    fft.forward();
    fft.inverse_input()[0] = {1.0f, 0.0f};
    fft.inverse();
    ASSERT_EQ(scope.counts().allocations, 0u) << "N=" << n;
    ASSERT_EQ(scope.counts().locks, 0u) << "N=" << n;
  }
}

TEST(RealFft, LongestAllocationFreeLengthsExecuteWithoutAllocating) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "sanitizer owns malloc";
  // The limit callers refuse beyond, and lengths just below it of every method: powers of
  // two, odd smooth lengths and primes that need the chirp transform's longest plans.
  for (std::size_t n : {kMaxAllocationFreeLength, kMaxAllocationFreeLength - 1, std::size_t{131071},
                        std::size_t{127575}, std::size_t{130977}, std::size_t{65537},
                        std::size_t{98415}, std::size_t{114688}}) {
    // Ties the literal lengths above to the constant: lowering the limit below one of them fails
    // here.
    ASSERT_LE(n, kMaxAllocationFreeLength);
    RealFft fft(n);
    std::fill(fft.forward_input().begin(), fft.forward_input().end(), 0.25f);
    qor_testing::CountingScope scope;
    fft.forward();
    fft.inverse_input()[1] = {1.0f, 0.5f};
    fft.inverse();
    ASSERT_EQ(scope.counts().allocations, 0u) << "N=" << n;
    ASSERT_EQ(scope.counts().locks, 0u) << "N=" << n;
  }
}

TEST(RealFft, MovedTransformKeepsWorking) {
  RealFft a(1031);
  RealFft b(std::move(a));
  // The transform of all ones is n in bin 0 and zero in the others, so the right answer is known
  // without reference data.
  std::vector<float> x(1031, 1.0f);
  std::vector<std::complex<float>> spectrum(b.bins());
  b.forward(x, spectrum);
  EXPECT_NEAR(spectrum[0].real(), 1031.0f, 1e-2f);
  EXPECT_NEAR(std::abs(spectrum[1]), 0.0f, 1e-2f);
  // Assigns back into the object that was moved from, which must therefore still accept a new
  // transform and run it.
  a = std::move(b);
  a.forward(x, spectrum);
  EXPECT_NEAR(spectrum[0].real(), 1031.0f, 1e-2f);
}

}  // namespace
