#pragma once
// Unnormalised real-input forward and complex-to-real inverse transforms of any length
// N >= 1, over single-precision FFTW.
//
// forward: X[k] = sum_n x[n] e^(-2 pi i k n / N) for k = 0 ... N/2.
// inverse: y[n] = sum over the full Hermitian spectrum of Y[k] e^(+2 pi i k n / N), that is
//          N times the true inverse; the imaginary parts of bin 0 and (even N) bin N/2 are
//          ignored, as a real signal's spectrum has none there.
//
// Construction plans and allocates (thread-safe: the FFTW planner is serialised process
// wide). Execution never allocates and never locks, so it may run on the audio thread.
// FFTW's own real transforms allocate scratch memory while executing for odd lengths and for
// lengths with prime factors above 13, so the transform picks one of three methods:
//   Real     even 13-smooth N: FFTW's real-input and complex-to-real plans;
//   Complex  odd 13-smooth N: FFTW's complex plan of length N on the real signal;
//   Chirp    any other N: Bluestein's chirp transform through a complex FFTW plan of a
//            7-smooth length M >= 2N - 1.
// With the FFTW 3.3 estimate planner the plans used here were checked to execute without
// allocating for every N up to about 130000 (larger plans may buffer while executing);
// a 20 ms model frame at 192 kHz is N = 3840.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qor_dsp::fft {

class RealFft {
 public:
  enum class Method : std::uint8_t { Real, Complex, Chirp };

  explicit RealFft(std::size_t n);
  ~RealFft();
  RealFft(RealFft&& other) noexcept;
  RealFft& operator=(RealFft&& other) noexcept;
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const noexcept { return n_; }
  // N/2 + 1: the bins of the real-input spectrum.
  std::size_t bins() const noexcept { return bins_; }
  Method method() const noexcept { return method_; }
  // The complex FFT length behind the Chirp method (N for Complex, 0 for Real).
  std::size_t work_size() const noexcept { return work_size_; }

  // Forward transform: fill forward_input() with N samples, then forward() transforms them
  // and returns the N/2 + 1 bins (valid until the next forward call). The input is kept.
  std::span<float> forward_input() noexcept { return {real_in_, n_}; }
  std::span<const std::complex<float>> forward() noexcept;

  // Inverse transform: fill inverse_input() with N/2 + 1 bins, then inverse() returns the N
  // output samples (valid until the next inverse call). The input bins are consumed: their
  // contents are unspecified afterwards.
  std::span<std::complex<float>> inverse_input() noexcept { return {spec_in_, bins_}; }
  std::span<const float> inverse() noexcept;

  // Copying conveniences over the two calls above.
  void forward(std::span<const float> input, std::span<std::complex<float>> output) noexcept;
  void inverse(std::span<const std::complex<float>> input, std::span<float> output) noexcept;

 private:
  void release() noexcept;
  // Complex DFT (forward sign) of the N values in work_a_; the result lands in
  // work_b_[0 .. N). Complex and Chirp methods only.
  void complex_dft() noexcept;

  std::size_t n_ = 0;
  std::size_t bins_ = 0;
  std::size_t work_size_ = 0;
  Method method_ = Method::Real;
  void* forward_plan_ = nullptr;             // fftwf_plan
  void* inverse_plan_ = nullptr;             // fftwf_plan (Real method only)
  float* real_in_ = nullptr;                 // N
  float* real_out_ = nullptr;                // N
  std::complex<float>* spec_out_ = nullptr;  // bins
  std::complex<float>* spec_in_ = nullptr;   // bins
  std::complex<float>* work_a_ = nullptr;    // work size
  std::complex<float>* work_b_ = nullptr;    // work size
  std::complex<float>* chirp_ = nullptr;     // N: e^(-i pi n^2 / N)
  std::complex<float>* kernel_ = nullptr;    // work size: FFT of the conjugate chirp, over M
};

// The longest transform known to execute without allocating (see above). Callers that size a
// transform from outside values refuse longer ones instead of risking allocation on the audio
// thread.
inline constexpr std::size_t kMaxAllocationFreeLength = 131072;

// True when every prime factor of n is at most `largest` (1 counts as smooth).
bool is_smooth(std::size_t n, std::size_t largest) noexcept;

}  // namespace qor_dsp::fft
