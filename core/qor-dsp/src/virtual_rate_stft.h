#pragma once
// Short-time Fourier transform at the stream rate that hands a model its own bin count at its
// own bin spacing.
//
// Every size of the model's STFT (FFT size Nr, window length Lr, hop Hr at model rate mr) is
// scaled by stream rate / model rate, so one bin has the same width in Hz at every stream
// rate. analyze() gives the model exactly Br = Nr/2 + 1 bins, rescaled to the model's FFT
// size (bins the stream lacks are zero, bins beyond the model's band are dropped);
// synthesize() takes Br bins back and overlap-adds with a synthesis window under which the
// overlapped windows sum to one, so an unchanged spectrum reproduces the input delayed by
// N - H samples.
//
// Construction allocates and plans; analyze(), synthesize() and reset() never allocate and
// never lock. One instance belongs to one thread at a time.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/qor-dsp/src/real_fft.h"
#include "core/qor-dsp/src/window.h"

namespace qor_dsp::stft::virtual_rate {

class VirtualRateStft {
 public:
  // Stops the program when a rate is 0 ("sample rates must be > 0"), when the scaled FFT size
  // is 0, or when the scaled hop is 0 or larger than the scaled FFT size
  // ("hop_size must be in [1, fft_size]").
  VirtualRateStft(std::uint32_t stream_rate, std::uint32_t model_rate, std::size_t model_fft_size,
                  std::size_t model_window_size, std::size_t model_hop_size, WindowKind kind,
                  bool symmetric);

  VirtualRateStft(VirtualRateStft&&) noexcept = default;
  VirtualRateStft& operator=(VirtualRateStft&&) noexcept = default;

  // Shifts one hop of exactly H samples into the frame and writes the model-scaled spectrum of
  // the newest frame into `out` (exactly Br values).
  void analyze(std::span<const float> hop, std::span<std::complex<float>> out) noexcept;

  // Takes a spectrum of exactly Br values and writes the next H output samples.
  void synthesize(std::span<const std::complex<float>> spectrum, std::span<float> out) noexcept;

  // Zeroes the analysis frame and the synthesis overlap.
  void reset() noexcept;

  std::size_t fft_size() const noexcept { return fft_size_; }         // N
  std::size_t hop_size() const noexcept { return hop_size_; }         // H
  std::size_t window_size() const noexcept { return window_size_; }   // L
  std::size_t stream_bins() const noexcept { return stream_bins_; }   // W = N/2 + 1
  std::size_t spectrum_size() const noexcept { return model_bins_; }  // Br = Nr/2 + 1
  std::size_t shared_bins() const noexcept { return shared_bins_; }   // min(W, Br)
  float forward_scale() const noexcept { return forward_scale_; }     // Nr / N
  float inverse_scale() const noexcept { return inverse_scale_; }     // N / Nr
  std::span<const float> analysis_window() const noexcept { return analysis_window_; }
  std::span<const float> synthesis_window() const noexcept { return synthesis_window_; }

 private:
  std::size_t fft_size_ = 0;
  std::size_t hop_size_ = 0;
  std::size_t window_size_ = 0;
  std::size_t stream_bins_ = 0;
  std::size_t model_bins_ = 0;
  std::size_t shared_bins_ = 0;
  float forward_scale_ = 1.0f;
  float inverse_scale_ = 1.0f;
  std::vector<float> analysis_window_;   // N
  std::vector<float> synthesis_window_;  // N, includes 1/N
  std::vector<float> frame_;             // N, oldest first
  std::vector<float> overlap_;           // N - H
  fft::RealFft fft_;
};

}  // namespace qor_dsp::stft::virtual_rate
