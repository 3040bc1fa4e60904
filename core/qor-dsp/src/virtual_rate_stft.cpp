#include "core/qor-dsp/src/virtual_rate_stft.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"

namespace qor_dsp::stft::virtual_rate {

namespace {

// Stops with `prefix` + size + ")" unless `actual` equals `expected`. The message is built on
// the stack: the audio thread allocates nothing, not even on its way to abort.
void check_size(std::size_t actual, std::size_t expected, std::string_view prefix) noexcept {
  if (actual == expected) [[likely]]
    return;
  char text[96];
  const std::size_t head = std::min(prefix.size(), sizeof(text) - 24);
  std::memcpy(text, prefix.data(), head);
  const auto [end, ec] = std::to_chars(text + head, text + sizeof(text) - 1, expected);
  (void)ec;
  *end = ')';
  zirvo::fatal(std::string_view(text, static_cast<std::size_t>(end + 1 - text)));
}

// rate * size / model rate in 64 bits, truncating.
std::size_t scale_size(std::uint32_t rate, std::size_t size, std::uint32_t model_rate) {
  const std::optional<std::uint64_t> product =
      zirvo::checked_mul<std::uint64_t>(rate, static_cast<std::uint64_t>(size));
  zirvo::check(product.has_value(), "stft size overflows");
  return static_cast<std::size_t>(*product / model_rate);
}

fft::RealFft plan_for(std::size_t fft_size) {
  // The checks of the constructor body run after the members are built; a zero FFT size is
  // refused here, before planning.
  zirvo::check(fft_size >= 1, "window_size must be in [1, fft_size]");
  return fft::RealFft(fft_size);
}

std::size_t checked_fft_size(std::uint32_t stream_rate, std::uint32_t model_rate,
                             std::size_t model_fft_size) {
  zirvo::check(stream_rate != 0 && model_rate != 0, "sample rates must be > 0");
  return scale_size(stream_rate, model_fft_size, model_rate);
}

}  // namespace

VirtualRateStft::VirtualRateStft(std::uint32_t stream_rate, std::uint32_t model_rate,
                                 std::size_t model_fft_size, std::size_t model_window_size,
                                 std::size_t model_hop_size, WindowKind kind, bool symmetric)
    : fft_size_(checked_fft_size(stream_rate, model_rate, model_fft_size)),
      fft_(plan_for(fft_size_)) {
  const std::size_t n = fft_size_;
  window_size_ =
      std::clamp<std::size_t>(scale_size(stream_rate, model_window_size, model_rate), 1, n);
  hop_size_ = scale_size(stream_rate, model_hop_size, model_rate);
  zirvo::check(hop_size_ >= 1 && hop_size_ <= n, "hop_size must be in [1, fft_size]");
  const std::size_t h = hop_size_;

  analysis_window_ = window(n, window_size_, kind, symmetric);

  // Synthesis window: w / S[i mod H], S[j] being the sum of w^2 over the positions congruent
  // to j modulo H (accumulated in float in increasing position), so the overlapped products of
  // analysis and synthesis windows sum to one; then 1/N of the unnormalised inverse transform.
  synthesis_window_ = window(n, window_size_, kind, symmetric);
  std::vector<float> sums(h, 0.0f);
  for (std::size_t k = 0; k < n; ++k) sums[k % h] += synthesis_window_[k] * synthesis_window_[k];
  const float reciprocal = 1.0f / static_cast<float>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float s = sums[i % h];
    synthesis_window_[i] = s > 1e-10f ? synthesis_window_[i] / s : 0.0f;
    synthesis_window_[i] *= reciprocal;
  }

  frame_.assign(n, 0.0f);
  overlap_.assign(n - h, 0.0f);
  stream_bins_ = n / 2 + 1;
  model_bins_ = model_fft_size / 2 + 1;
  shared_bins_ = std::min(stream_bins_, model_bins_);
  forward_scale_ = static_cast<float>(model_fft_size) / static_cast<float>(n);
  inverse_scale_ = static_cast<float>(n) / static_cast<float>(model_fft_size);
}

void VirtualRateStft::analyze(std::span<const float> hop,
                              std::span<std::complex<float>> out) noexcept {
  check_size(hop.size(), hop_size_, "input must be exactly hop_size (");
  check_size(out.size(), model_bins_, "spectrum must be exactly spectrum_size (");
  const std::size_t n = fft_size_;
  const std::size_t h = hop_size_;

  std::memmove(frame_.data(), frame_.data() + h, (n - h) * sizeof(float));
  std::copy(hop.begin(), hop.end(), frame_.begin() + static_cast<std::ptrdiff_t>(n - h));

  const std::span<float> input = fft_.forward_input();
  for (std::size_t i = 0; i < n; ++i) input[i] = frame_[i] * analysis_window_[i];
  const std::span<const std::complex<float>> spectrum = fft_.forward();

  for (std::size_t k = 0; k < shared_bins_; ++k) {
    out[k] = {spectrum[k].real() * forward_scale_, spectrum[k].imag() * forward_scale_};
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(shared_bins_), out.end(),
            std::complex<float>{});
}

void VirtualRateStft::synthesize(std::span<const std::complex<float>> spectrum,
                                 std::span<float> out) noexcept {
  check_size(spectrum.size(), model_bins_, "spectrum must be exactly spectrum_size (");
  check_size(out.size(), hop_size_, "output must be exactly hop_size (");
  const std::size_t n = fft_size_;
  const std::size_t h = hop_size_;

  const std::span<std::complex<float>> staged = fft_.inverse_input();
  for (std::size_t k = 0; k < shared_bins_; ++k) {
    staged[k] = {spectrum[k].real() * inverse_scale_, spectrum[k].imag() * inverse_scale_};
  }
  std::fill(staged.begin() + static_cast<std::ptrdiff_t>(shared_bins_), staged.end(),
            std::complex<float>{});
  // A real signal has no imaginary part at 0 Hz, nor at the Nyquist bin, which exists only for
  // even N. For odd N the last bin is an ordinary bin whose imaginary part carries signal.
  staged[0].imag(0.0f);
  if (n % 2 == 0) staged[stream_bins_ - 1].imag(0.0f);

  const std::span<const float> y = fft_.inverse();
  for (std::size_t i = 0; i < h; ++i) {
    float v = y[i] * synthesis_window_[i];
    if (i < n - h) v += overlap_[i];
    out[i] = v;
  }
  // The new overlap: the rest of this frame plus what is still pending from earlier frames.
  for (std::size_t i = h; i < n; ++i) {
    float v = y[i] * synthesis_window_[i];
    if (i < n - h) v += overlap_[i];
    overlap_[i - h] = v;
  }
}

void VirtualRateStft::reset() noexcept {
  std::fill(frame_.begin(), frame_.end(), 0.0f);
  std::fill(overlap_.begin(), overlap_.end(), 0.0f);
}

}  // namespace qor_dsp::stft::virtual_rate
