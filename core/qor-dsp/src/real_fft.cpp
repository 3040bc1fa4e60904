#include "core/qor-dsp/src/real_fft.h"

#include <fftw3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <numbers>
#include <utility>

#include "zirvo/src/base/fatal.h"

namespace qor_dsp::fft {

namespace {

// FFTW's planner keeps process-wide state; processors are configured on several threads at
// once, so plan creation and destruction are serialised by FFTW's own planner lock. Execution
// of a finished plan needs no lock.
void make_planner_thread_safe() {
  static std::once_flag once;
  std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

template <typename T>
T* allocate(std::size_t count) {
  void* p = fftwf_malloc(std::max<std::size_t>(count, 1) * sizeof(T));
  zirvo::check(p != nullptr, "memory allocation failed");
  return static_cast<T*>(p);
}

fftwf_complex* as_fftw(std::complex<float>* p) { return reinterpret_cast<fftwf_complex*>(p); }

int as_length(std::size_t n) {
  zirvo::check(n <= static_cast<std::size_t>(INT_MAX), "fft length too large");
  return static_cast<int>(n);
}

// Plain complex products: std::complex's operator* checks every result for NaN and recomputes
// it through a library call (which only changes products of infinities). NaN still propagates.
inline std::complex<float> mul(std::complex<float> a, std::complex<float> b) noexcept {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
// conj(a * b)
inline std::complex<float> mul_conj(std::complex<float> a, std::complex<float> b) noexcept {
  return {a.real() * b.real() - a.imag() * b.imag(), -(a.real() * b.imag() + a.imag() * b.real())};
}

std::size_t next_smooth(std::size_t target) {
  std::size_t m = std::max<std::size_t>(target, 1);
  while (!is_smooth(m, 7)) ++m;
  return m;
}

}  // namespace

bool is_smooth(std::size_t n, std::size_t largest) noexcept {
  if (n == 0) return false;
  for (std::size_t p = 2; p <= largest && n > 1; ++p) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

RealFft::RealFft(std::size_t n) : n_(n), bins_(n / 2 + 1) {
  zirvo::check(n >= 1, "fft length must be at least 1");
  make_planner_thread_safe();
  real_in_ = allocate<float>(n_);
  real_out_ = allocate<float>(n_);
  spec_out_ = allocate<std::complex<float>>(bins_);
  spec_in_ = allocate<std::complex<float>>(bins_);
  std::fill_n(real_in_, n_, 0.0f);
  std::fill_n(real_out_, n_, 0.0f);
  std::fill_n(spec_out_, bins_, std::complex<float>{});
  std::fill_n(spec_in_, bins_, std::complex<float>{});

  if (n_ % 2 == 0 && is_smooth(n_, 13)) {
    method_ = Method::Real;
    const int len = as_length(n_);
    forward_plan_ = fftwf_plan_dft_r2c_1d(len, real_in_, as_fftw(spec_out_), FFTW_ESTIMATE);
    inverse_plan_ = fftwf_plan_dft_c2r_1d(len, as_fftw(spec_in_), real_out_, FFTW_ESTIMATE);
  } else {
    method_ = is_smooth(n_, 13) ? Method::Complex : Method::Chirp;
    work_size_ = method_ == Method::Complex ? n_ : next_smooth(2 * n_ - 1);
    work_a_ = allocate<std::complex<float>>(work_size_);
    work_b_ = allocate<std::complex<float>>(work_size_);
    std::fill_n(work_a_, work_size_, std::complex<float>{});
    std::fill_n(work_b_, work_size_, std::complex<float>{});
    forward_plan_ = fftwf_plan_dft_1d(as_length(work_size_), as_fftw(work_a_), as_fftw(work_b_),
                                      FFTW_FORWARD, FFTW_ESTIMATE);
  }
  zirvo::check(forward_plan_ != nullptr && (method_ != Method::Real || inverse_plan_ != nullptr),
               "fft planning failed");

  if (method_ == Method::Chirp) {
    // chirp[n] = e^(-i pi n^2 / N); n^2 is reduced modulo 2N (the chirp's period) before the
    // angle is formed, so the angle stays exact in double precision for large n.
    const std::size_t m = work_size_;
    chirp_ = allocate<std::complex<float>>(n_);
    kernel_ = allocate<std::complex<float>>(m);
    for (std::size_t i = 0; i < n_; ++i) {
      const auto r = static_cast<std::uint64_t>(i) * i % (2 * static_cast<std::uint64_t>(n_));
      const double angle = std::numbers::pi * static_cast<double>(r) / static_cast<double>(n_);
      chirp_[i] = {static_cast<float>(std::cos(angle)), static_cast<float>(-std::sin(angle))};
    }
    // The convolution kernel b[m] = conj(chirp[|m|]) for |m| < N, wrapped modulo M, and
    // transformed once; 1/M of the inverse transform is folded in.
    std::fill_n(work_a_, m, std::complex<float>{});
    for (std::size_t i = 0; i < n_; ++i) {
      work_a_[i] = std::conj(chirp_[i]);
      if (i != 0) work_a_[m - i] = std::conj(chirp_[i]);
    }
    fftwf_execute(static_cast<fftwf_plan>(forward_plan_));
    const float scale = 1.0f / static_cast<float>(m);
    for (std::size_t i = 0; i < m; ++i) kernel_[i] = work_b_[i] * scale;
  }
}

RealFft::~RealFft() { release(); }

RealFft::RealFft(RealFft&& other) noexcept { *this = std::move(other); }

RealFft& RealFft::operator=(RealFft&& other) noexcept {
  if (this != &other) {
    release();
    n_ = std::exchange(other.n_, 0);
    bins_ = std::exchange(other.bins_, 0);
    work_size_ = std::exchange(other.work_size_, 0);
    method_ = other.method_;
    forward_plan_ = std::exchange(other.forward_plan_, nullptr);
    inverse_plan_ = std::exchange(other.inverse_plan_, nullptr);
    real_in_ = std::exchange(other.real_in_, nullptr);
    real_out_ = std::exchange(other.real_out_, nullptr);
    spec_out_ = std::exchange(other.spec_out_, nullptr);
    spec_in_ = std::exchange(other.spec_in_, nullptr);
    work_a_ = std::exchange(other.work_a_, nullptr);
    work_b_ = std::exchange(other.work_b_, nullptr);
    chirp_ = std::exchange(other.chirp_, nullptr);
    kernel_ = std::exchange(other.kernel_, nullptr);
  }
  return *this;
}

void RealFft::release() noexcept {
  // fftwf_destroy_plan goes through the planner lock like plan creation.
  if (forward_plan_ != nullptr) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_plan_));
  if (inverse_plan_ != nullptr) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_plan_));
  for (void* p :
       {static_cast<void*>(real_in_), static_cast<void*>(real_out_), static_cast<void*>(spec_out_),
        static_cast<void*>(spec_in_), static_cast<void*>(work_a_), static_cast<void*>(work_b_),
        static_cast<void*>(chirp_), static_cast<void*>(kernel_)}) {
    if (p != nullptr) fftwf_free(p);
  }
  forward_plan_ = inverse_plan_ = nullptr;
  real_in_ = real_out_ = nullptr;
  spec_out_ = spec_in_ = work_a_ = work_b_ = chirp_ = kernel_ = nullptr;
}

void RealFft::complex_dft() noexcept {
  const auto plan = static_cast<fftwf_plan>(forward_plan_);
  if (method_ == Method::Complex) {
    fftwf_execute(plan);
    return;
  }
  // Bluestein: X[k] = chirp[k] * sum_n (z[n] chirp[n]) conj(chirp[k - n]), the sum being a
  // circular convolution of length M done with two forward transforms:
  // conv = conj(FFT(conj(FFT(a) * FFT(b)))) / M.
  const std::size_t m = work_size_;
  const std::size_t n = n_;
  // The buffers are distinct allocations; saying so lets the loops be vectorised.
  std::complex<float>* __restrict a = work_a_;
  std::complex<float>* __restrict b = work_b_;
  const std::complex<float>* __restrict chirp = chirp_;
  const std::complex<float>* __restrict kernel = kernel_;
  for (std::size_t i = 0; i < n; ++i) a[i] = mul(a[i], chirp[i]);
  std::fill(a + n, a + m, std::complex<float>{});
  fftwf_execute(plan);
  for (std::size_t i = 0; i < m; ++i) a[i] = mul_conj(b[i], kernel[i]);
  fftwf_execute(plan);
  for (std::size_t i = 0; i < n; ++i) b[i] = mul(chirp[i], std::conj(b[i]));
}

std::span<const std::complex<float>> RealFft::forward() noexcept {
  if (method_ == Method::Real) {
    fftwf_execute(static_cast<fftwf_plan>(forward_plan_));
  } else {
    for (std::size_t i = 0; i < n_; ++i) work_a_[i] = {real_in_[i], 0.0f};
    complex_dft();
    std::copy_n(work_b_, bins_, spec_out_);
  }
  return {spec_out_, bins_};
}

std::span<const float> RealFft::inverse() noexcept {
  if (method_ == Method::Real) {
    fftwf_execute(static_cast<fftwf_plan>(inverse_plan_));
  } else {
    // Re(sum_k Y[k] e^(+2 pi i k n / N)) = Re(DFT(conj(Y))[n]) over the Hermitian extension
    // Y[N - k] = conj(Y[k]); taking the real part drops the imaginary parts of bin 0 and of
    // the Nyquist bin, as a complex-to-real transform does.
    for (std::size_t k = 0; k < bins_; ++k) work_a_[k] = std::conj(spec_in_[k]);
    for (std::size_t k = bins_; k < n_; ++k) work_a_[k] = spec_in_[n_ - k];
    complex_dft();
    for (std::size_t i = 0; i < n_; ++i) real_out_[i] = work_b_[i].real();
  }
  return {real_out_, n_};
}

void RealFft::forward(std::span<const float> input,
                      std::span<std::complex<float>> output) noexcept {
  zirvo::check(input.size() == n_ && output.size() == bins_, "fft buffer sizes do not match");
  std::copy(input.begin(), input.end(), real_in_);
  const auto spectrum = forward();
  std::copy(spectrum.begin(), spectrum.end(), output.begin());
}

void RealFft::inverse(std::span<const std::complex<float>> input,
                      std::span<float> output) noexcept {
  zirvo::check(input.size() == bins_ && output.size() == n_, "fft buffer sizes do not match");
  std::copy(input.begin(), input.end(), spec_in_);
  const auto samples = inverse();
  std::copy(samples.begin(), samples.end(), output.begin());
}

}  // namespace qor_dsp::fft
