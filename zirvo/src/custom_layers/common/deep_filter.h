#pragma once
// The deep filter: every bin of the output frame is the sum, over the frames of a spectrum
// history, of a predicted complex coefficient times that frame's complex value. Tap t pairs
// with frame t, oldest first, so the last tap weighs the newest frame.

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::common::complex_spectrogram_filter {

// s: spectrum [B, 2, F, T] (plane 0 real, plane 1 imaginary; frames oldest first);
// c: coefficients [B, 2, F, N] with N >= T taps per bin. Both are read through their strides
// and consumed (c released first). Result: a heap-arena tensor [B, 2, F, 1], strides
// (2F, F, 1, 1), out[b, 0, f] = sum_t (c_re s_re - c_im s_im), out[b, 1, f] =
// sum_t (c_im s_re + c_re s_im), summed from t = 0 in single precision.
// A spectrum of rank other than 4 stops with the index error, and so does any offset outside
// its tensor; coefficients that do not cover the spectrum's batches, two planes, bins and
// frames stop with "deep filter coefficients [..] do not cover the spectrum [..]".
tensor::Tensor complex_spectrogram_filter(arena::ArenaSet& arenas, tensor::Tensor s,
                                          tensor::Tensor c) noexcept;

}  // namespace zirvo::custom_layers::common::complex_spectrogram_filter
