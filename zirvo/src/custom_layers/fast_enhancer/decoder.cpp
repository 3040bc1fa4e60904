/*
 * Rebuilds filter coefficients from the recurrent stage's map by joining it with the encoder's
 * skip tensors, deepest first. Each join takes the last held map, lowers the shared count and
 * mixes the doubled channels back to C. The output convolution then spreads its channels over S
 * times the bins, and a reshape and a permute bring the taps to the last axis. The configuration
 * functions serve both the check and the constructor, and the check proves that sizes fit before
 * the constructor and the forward pass rely on them.
 */
#include "zirvo/src/custom_layers/fast_enhancer/decoder.h"

#include <string>
#include <utility>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/concat.h"
#include "zirvo/src/tensor/ops/permute.h"
#include "zirvo/src/tensor/ops/reshape.h"

namespace zirvo::custom_layers::fast_enhancer::decoder {

using common::conv2d_norm_act::BlockPadding;
using layers::shape_problem;
using layers::ShapeProblem;
using tensor::Tensor;

namespace {

ShapeProblem within(const std::string& where, ShapeProblem problem) {
  if (problem) return where + ": " + *problem;
  return std::nullopt;
}

// The time kernel is fixed at 1, so a block built from this configuration works on each frame
// alone and the decoder needs no lookahead.
Conv2dNormActConfig activated(uint64_t kf, uint64_t in, uint64_t out, const FastEnhancerParams& p) {
  Conv2dNormActConfig c;
  c.kernel_size = {1, kf};
  c.in_channels = in;
  c.out_channels = out;
  c.activation = p.activation;
  c.freq_padding = true;
  c.time_padding = true;
  c.batch_norm = true;
  return c;
}

// The next skip tensor from the deep end.
Tensor& next_skip(encoder::SkipTensors& skips) {
  // The count drops before the index is used: with 4 maps held, the call returns maps[3] and
  // leaves 3. A map handed out is therefore no longer covered by release_all, and the caller must
  // release it.
  if (skips.count == 0) fatal("Iterator should have enough items in it");
  Tensor& s = skips.maps[--skips.count];
  if (s.rank == 0) fatal("Encoder output should exist");
  return s;
}

// x and the skip tensor joined along the channels (both released), then `block`.
Tensor join(arena::ArenaSet& arenas, Tensor x, Tensor& skip, const Conv2dNormAct& block) {
  // The order along axis 1 is part of the weights' meaning: channels 0 to C - 1 come from x and C
  // to 2C - 1 from the skip tensor. Swapping the two would keep every shape valid but give wrong
  // results. Both inputs can go once the joined tensor exists.
  Tensor both = tensor::ops::concat::concat(arenas, x, skip, 1);
  x.release();
  skip.release();
  skip = Tensor();
  return block.forward(arenas, std::move(both));
}

}  // namespace

Conv2dNormActConfig skip_conv_config(const FastEnhancerParams& p) noexcept {
  // 2C cannot overflow for a C whose weights exist; a wrapped value is refused by the check.
  return activated(1, p.conv_channels * 2, p.conv_channels, p);
}

Conv2dNormActConfig conv_config(const FastEnhancerParams& p) noexcept {
  return activated(p.decoder_kernel, p.conv_channels, p.conv_channels, p);
}

// Padding of k - 1 bins in total keeps the width at stride 1; an even kernel puts the odd bin on
// the second side, so k = 8 gives 3 and 4. The test for k = 0 keeps k - 1 from wrapping. With T =
// 3 and S = 4 the convolution makes 24 channels, which the shuffle turns into 6 channels at 4
// times the bins.
Conv2dNormActPixelShuffle output_conv_of(const FastEnhancerParams& p) noexcept {
  const uint64_t k = p.input_kernel;
  const uint64_t total = k == 0 ? 0 : k - 1;
  const auto& stored = p.decoder.output_conv.conv;
  const uint64_t taps2 = p.filter_taps * 2;
  return Conv2dNormActPixelShuffle{
      BlockPadding{total / 2, total - total / 2, 0, 0},
      std::nullopt,
      std::nullopt,
      p.freq_stride,
      taps2,
      layers::conv2d::Conv2d(stored.weight, p.conv_channels, taps2 * p.freq_stride, 1, {0, 0},
                             {1, 1}, {1, 1}, {1, k}, stored.bias ? &*stored.bias : nullptr,
                             layers::conv2d::Conv2dMode::Standard),
      std::nullopt};
}

DecoderLayer::DecoderLayer(const FastEnhancerParams& p, const DecoderLayerParams& stored) noexcept
    : skip_conv(skip_conv_config(p), stored.skip_conv), conv(conv_config(p), stored.conv) {}

Decoder::Decoder(const FastEnhancerParams& p) noexcept
    : layer_count(p.decoder_layers),
      final_skip_conv(skip_conv_config(p), p.decoder.final_skip_conv),
      output_conv(output_conv_of(p)), taps(p.filter_taps) {
  // The loop is bounded by the slot count, not by layer_count, so an oversized count cannot index
  // past the array. Slots from layer_count on stay empty.
  for (uint64_t i = 0; i < kSlots; ++i) {
    if (i >= layer_count) continue;
    const auto& stored = p.decoder.layers[i];
    if (!stored) fatal("Item should exist");
    layers[i].emplace(p, *stored);
  }
}

// The order matters: the layer count is bounded before the stored layers are indexed, the channel
// product is tested before 2C is used, and each block's weights are checked before a block is
// built to ask for its output size.
ShapeProblem Decoder::check(const FastEnhancerParams& p, uint64_t reduced_bins, uint64_t bins) {
  const uint64_t n_dec = p.decoder_layers;
  if (n_dec > kSlots) {
    return shape_problem("FastEnhancer",
                         std::to_string(n_dec) + " decoder layers, at most 8 are stored");
  }
  // The encoder leaves one map more than it has layers, and the decoder takes one per layer plus
  // one for the output stage. With 3 encoder layers there are 4 maps, enough for 3 decoder layers
  // but not for 4.
  if (n_dec > p.encoder_layers) {
    return shape_problem("FastEnhancer", std::to_string(n_dec) + " decoder layers for " +
                                             std::to_string(p.encoder_layers) +
                                             " encoder layers: no skip tensor is left for the "
                                             "output stage");
  }
  if (!checked_mul<uint64_t>(p.conv_channels, 2)) {
    return shape_problem("FastEnhancer",
                         "conv_channels " + std::to_string(p.conv_channels) + " overflow");
  }
  for (uint64_t i = 0; i < n_dec; ++i) {
    const std::string where = "decoder layer " + std::to_string(i);
    const auto& stored = p.decoder.layers[i];
    if (!stored) return where + ": no weights stored";
    if (auto q = within(where + " skip_conv",
                        Conv2dNormAct::check(skip_conv_config(p), stored->skip_conv))) {
      return q;
    }
    if (auto q = within(where + " conv", Conv2dNormAct::check(conv_config(p), stored->conv))) {
      return q;
    }
    const Conv2dNormAct block(conv_config(p), stored->conv);
    const auto size = block.output_size(1, reduced_bins);
    if (!size || (*size)[0] != 1 || (*size)[1] != reduced_bins) {
      return where + " conv: a kernel of " + std::to_string(p.decoder_kernel) +
             " bins does not keep " + std::to_string(reduced_bins) + " bins";
    }
  }
  if (auto q = within("decoder final_skip_conv",
                      Conv2dNormAct::check(skip_conv_config(p), p.decoder.final_skip_conv))) {
    return q;
  }
  // The output convolution's channel count 2 T S and its padding must not wrap.
  const auto taps2 = checked_mul<uint64_t>(p.filter_taps, 2);
  if (p.input_kernel == 0 || !taps2 || !checked_mul(*taps2, p.freq_stride)) {
    return shape_problem("decoder output_conv", "kernel " + std::to_string(p.input_kernel) + ", " +
                                                    std::to_string(p.filter_taps) +
                                                    " taps and stride " +
                                                    std::to_string(p.freq_stride) + " do not fit");
  }
  const Conv2dNormActPixelShuffle out = output_conv_of(p);
  if (auto q = within("decoder output_conv", out.check_shapes())) return q;
  const auto size = out.output_size(1, reduced_bins);
  // For a 257-bin spectrum the shuffled output must have exactly 256 bins, since the filter is
  // applied without the last bin. The subtraction needs bins of at least 1, which the network's
  // check ensures before it calls this one.
  if (!size || (*size)[0] != 1 || (*size)[1] != bins - 1) {
    return shape_problem("decoder output_conv",
                         "gives " + (size ? std::to_string((*size)[1]) : std::string("no")) +
                             " bins, the spectrum has " + std::to_string(bins - 1) +
                             " below its last");
  }
  return std::nullopt;
}

Tensor Decoder::forward(arena::ArenaSet& arenas, Tensor x,
                        encoder::SkipTensors& skips) const noexcept {
  if (x.rank != 4) fatal("Unexpected shape");
  for (uint64_t i = 0; i < layer_count; ++i) {
    check_index(i, kSlots);
    // An empty slot is passed over before a skip tensor is taken, so it uses up none.
    if (!layers[i]) continue;
    Tensor& skip = next_skip(skips);
    Tensor mixed = join(arenas, std::move(x), skip, layers[i]->skip_conv);
    x = layers[i]->conv.forward(arenas, std::move(mixed));
  }
  Tensor& skip = next_skip(skips);
  Tensor mixed = join(arenas, std::move(x), skip, final_skip_conv);
  Tensor taps_map = output_conv.forward(arenas, std::move(mixed));  // [1, 2T, 1, F - 1]
  // The channel axis splits into 2 planes of T taps: with T = 3, channels 0 to 2 become the real
  // taps and 3 to 5 the imaginary ones.
  tensor::ops::reshape::reshape(taps_map, {1, 2, static_cast<int64_t>(taps), -1});
  // The shape goes from [1, 2, T, F - 1] to [1, 2, F - 1, T], the layout the filter pairs with the
  // history. The result has its own heap storage, so taps_map can be released right after.
  Tensor coefficients = tensor::ops::permute::permute_to_heap(taps_map, arenas, {0, 1, 3, 2});
  taps_map.release();
  skips.release_all();
  return coefficients;
}

}  // namespace zirvo::custom_layers::fast_enhancer::decoder
