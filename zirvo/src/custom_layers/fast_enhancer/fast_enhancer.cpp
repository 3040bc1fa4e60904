/*
 * Enhances one frame per call by predicting a complex filter over the frame history and applying
 * it. The history without its last bin is copied once; the newest frames of that copy feed the
 * encoder, the deepest encoder map goes through the recurrent stage, and the decoder turns the
 * result and the skip tensors into coefficients. The same copy is then filtered with them and
 * padded back to the full bin count. The check proves the size relations between these stages
 * before anything is built.
 */
#include "zirvo/src/custom_layers/fast_enhancer/fast_enhancer.h"

#include <string>
#include <utility>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/custom_layers/common/deep_filter.h"
#include "zirvo/src/tensor/ops/copy.h"
#include "zirvo/src/tensor/ops/pad.h"
#include "zirvo/src/tensor/ops/permute.h"
#include "zirvo/src/tensor/ops/view.h"

namespace zirvo::custom_layers::fast_enhancer {

using layers::shape_problem;
using layers::ShapeProblem;
using tensor::Tensor;
using tensor::ops::view::kEnd;

namespace {

// The stride check comes first in the constructor, so nothing is built for a stride of 0.
const FastEnhancerParams& with_stride(const FastEnhancerParams& p) {
  if (p.freq_stride == 0) fatal("attempt to divide by zero");
  return p;
}

}  // namespace

// Both divisions round down: an FFT size of 512 with stride 4 gives 64 bins, and with stride 3 it
// gives 85.
uint64_t reduced_bins(const FastEnhancerParams& p) noexcept {
  if (p.freq_stride == 0) fatal("attempt to divide by zero");
  return (p.fft_size / 2) / p.freq_stride;
}

FastEnhancer::FastEnhancer(const FastEnhancerParams& p) noexcept
    : encoder(with_stride(p)), rnn_former(p, reduced_bins(p)), decoder(p),
      filter_taps(p.filter_taps), lookahead(p.lookahead) {}

// The stride is tested before reduced_bins divides by it, and bins before 1 is subtracted. The
// history must have exactly as many frames as the filter has taps, since each tap pairs with one
// frame.
ShapeProblem FastEnhancer::check(const FastEnhancerParams& p, uint64_t bins, uint64_t frames) {
  const char* what = "FastEnhancer";
  if (p.freq_stride == 0) return shape_problem(what, "a frequency stride of 0");
  if (frames != p.filter_taps) {
    return shape_problem(what, "a history of " + std::to_string(frames) + " frames for " +
                                   std::to_string(p.filter_taps) + " taps");
  }
  // la + 1 frames must fit in the history; written so that a huge la cannot wrap.
  if (p.lookahead >= frames) {
    return shape_problem(what, "a window of lookahead " + std::to_string(p.lookahead) +
                                   " + 1 frames in " + std::to_string(frames) + " history frames");
  }
  if (bins < 2) return shape_problem(what, "a spectrum of " + std::to_string(bins) + " bins");
  const uint64_t f_prime = reduced_bins(p);
  const auto upscaled = checked_mul(f_prime, p.freq_stride);
  // Multiplying back exposes a rounded division: for 257 bins, 64 times 4 gives the required 256,
  // while 85 times 3 gives 255 and is refused.
  if (f_prime == 0 || !upscaled || *upscaled != bins - 1) {
    return shape_problem(what, "FFT size " + std::to_string(p.fft_size) + " and stride " +
                                   std::to_string(p.freq_stride) + " give " +
                                   std::to_string(f_prime) +
                                   " reduced bins, which do not make the " +
                                   std::to_string(bins - 1) + " bins below the last");
  }
  if (auto q = encoder::Encoder::check(p, p.lookahead + 1, bins - 1, f_prime)) return q;
  if (auto q = rnn_former::RnnFormer::check(p, f_prime)) return q;
  return decoder::Decoder::check(p, f_prime, bins);
}

Tensor FastEnhancer::forward(arena::ArenaSet& arenas, const Tensor& history) noexcept {
  if (history.rank != 4) fatal_index(3, history.rank);
  const uint64_t f = history.shape[2];
  const Tensor low = tensor::ops::view::slice_view(
      history, {{0, kEnd}, {0, kEnd}, {0, static_cast<int64_t>(f) - 1}, {0, kEnd}});
  // This copy serves twice: the window is cut from it now, and the filter consumes it at the end,
  // so it must stay unchanged in between.
  Tensor spec = arenas.stack.alloc(low.dims());  // [1, 2, F - 1, T]
  tensor::ops::copy::copy_strided(spec, low);

  // The newest la + 1 frames, frequency last.
  const Tensor newest = tensor::ops::view::slice_view(
      spec, {{0, kEnd}, {0, kEnd}, {0, kEnd}, {-static_cast<int64_t>(lookahead) - 1, kEnd}});
  // With T = 5 and la = 2 the slice starts at -3 and holds frames 2, 3 and 4. Swapping the last
  // two axes gives the encoder [1, 2, la + 1, F - 1], and frame 2 is the one its skip tensors
  // keep.
  Tensor window = tensor::ops::permute::permute(newest, arenas, {0, 1, 3, 2});

  encoder::SkipTensors skips;
  encoder.forward(arenas, std::move(window), skips);
  if (skips.count <= encoder.layer_count || skips.count == 0) fatal("Expected tensor");
  // The deepest map is passed without being taken out of skips, because the decoder joins that
  // same map first.
  Tensor x = rnn_former.forward(arenas, skips.maps[skips.count - 1]);
  Tensor coefficients = decoder.forward(arenas, std::move(x), skips);

  Tensor filtered = common::complex_spectrogram_filter::complex_spectrogram_filter(
      arenas, std::move(spec), std::move(coefficients));  // [1, 2, F - 1, 1]
  // The filter gives F - 1 bins, and the padding adds the one that was cut off at the start: 256
  // filtered bins become 257 again, matching the history.
  Tensor out = arenas.heap.alloc_tensor({1, 2, f, 1});
  tensor::ops::pad::pad_into(filtered, out, tensor::ops::pad::Padding{0, 0, 0, 1});
  filtered.release();
  return out;
}

}  // namespace zirvo::custom_layers::fast_enhancer
