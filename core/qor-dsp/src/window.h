#pragma once
// Analysis windows of the short-time Fourier transform: a pure function of the FFT size,
// the window length, the kind and the symmetric flag.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor_dsp::stft {

enum class WindowKind : std::uint8_t {
  Hann = 0,
  Hamming = 1,
  Blackman = 2,
};

// A window of `window_size` points centred in `fft_size` values (zeros around it; when the
// padding is odd the extra zero falls at the end). `symmetric` divides the cosine argument by
// window_size - 1 instead of window_size. Computed in single precision with the C library's
// cosf. Requires 1 <= window_size <= fft_size; otherwise stops the program.
std::vector<float> window(std::size_t fft_size, std::size_t window_size, WindowKind kind,
                          bool symmetric);

}  // namespace qor_dsp::stft
