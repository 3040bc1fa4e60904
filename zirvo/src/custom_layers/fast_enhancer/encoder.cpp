/*
 * Runs the spectrum window through an input convolution and a chain of channel-preserving
 * convolutions, and keeps the first frame of every stage's output for the decoder. Full-window
 * maps live only until the next stage has read them, while the cut copies collect in SkipTensors,
 * whose count the decoder later lowers. The check builds each stage in turn and asks for its
 * output size, because the forward pass relies on the frame and bin counts staying the same from
 * layer to layer.
 */
#include "zirvo/src/custom_layers/fast_enhancer/encoder.h"

#include <string>
#include <utility>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/copy.h"
#include "zirvo/src/tensor/ops/view.h"

namespace zirvo::custom_layers::fast_enhancer::encoder {

using layers::shape_problem;
using layers::ShapeProblem;
using tensor::Tensor;
using tensor::ops::view::kEnd;

namespace {

// The problem of one stage, named after the stage.
ShapeProblem within(const std::string& where, ShapeProblem problem) {
  if (problem) return where + ": " + *problem;
  return std::nullopt;
}

Conv2dNormActConfig activated(std::array<uint64_t, 2> kernel, uint64_t in, uint64_t out,
                              uint64_t lookahead, uint64_t stride, const FastEnhancerParams& p) {
  Conv2dNormActConfig c;
  c.kernel_size = kernel;
  c.in_channels = in;
  c.out_channels = out;
  c.lookahead = lookahead;
  c.freq_stride = stride;
  c.freq_dilation = 1;
  c.activation = p.activation;
  c.freq_padding = true;
  c.time_padding = true;
  c.separable = false;
  c.batch_norm = true;
  return c;
}

// With n_la = 2 and la = 3, layers 0 and 1 get a lookahead of 3 and, through layer_config, a time
// kernel of 4; layer 2 gets 0 and a time kernel of 1.
uint64_t lookahead_of(const FastEnhancerParams& p, uint64_t index) {
  return index < p.lookahead_layers ? p.lookahead : 0;
}

// The stage must keep the window's frames and the reduced bins.
ShapeProblem keeps_size(const Conv2dNormAct& block, uint64_t frames, uint64_t bins_in,
                        uint64_t bins_out) {
  // An empty size means that the block cannot map this input at all; the message then says
  // "nothing" in place of the two extents.
  const auto size = block.output_size(frames, bins_in);
  if (!size || (*size)[0] != frames || (*size)[1] != bins_out) {
    return shape_problem(
        "Conv2dNormAct",
        "maps " + std::to_string(frames) + " x " + std::to_string(bins_in) + " to " +
            (size ? std::to_string((*size)[0]) + " x " + std::to_string((*size)[1])
                  : std::string("nothing")) +
            " instead of " + std::to_string(frames) + " x " + std::to_string(bins_out));
  }
  return std::nullopt;
}

}  // namespace

// The count ends at 0, so a second call does nothing. Maps the decoder has already taken lie above
// the count and are not released twice.
void SkipTensors::release_all() noexcept {
  while (count > 0) maps[--count].release();
}

Conv2dNormActConfig input_conv_config(const FastEnhancerParams& p) noexcept {
  return activated({1, p.input_kernel}, 2, p.conv_channels, 0, p.freq_stride, p);
}

Conv2dNormActConfig layer_config(const FastEnhancerParams& p, uint64_t index) noexcept {
  const uint64_t la = lookahead_of(p, index);
  return activated({la + 1, p.encoder_kernel}, p.conv_channels, p.conv_channels, la, 1, p);
}

// Slots at or beyond the limit are not filled, but layer_count keeps the record's number. The
// forward pass therefore stops at its index check if the count exceeds the slots.
Encoder::Encoder(const FastEnhancerParams& p) noexcept
    : input_conv(input_conv_config(p), p.encoder.input_conv), layer_count(p.encoder_layers) {
  for (uint64_t i = 0; i < std::min<uint64_t>(layer_count, kSlots); ++i) {
    const auto& stored = p.encoder.layers[i];
    if (!stored) fatal("Params should exist");
    layers[i].emplace(layer_config(p, i), *stored);
  }
}

ShapeProblem Encoder::check(const FastEnhancerParams& p, uint64_t window, uint64_t bins,
                            uint64_t reduced_bins) {
  const auto& stored = p.encoder;
  const Conv2dNormActConfig input = input_conv_config(p);
  if (auto q = within("encoder input_conv", Conv2dNormAct::check(input, stored.input_conv))) {
    return q;
  }
  {
    const Conv2dNormAct block(input, stored.input_conv);
    if (auto q = within("encoder input_conv", keeps_size(block, window, bins, reduced_bins))) {
      return q;
    }
  }
  // This bound must hold before the loop below indexes the stored layers.
  if (p.encoder_layers > kSlots) {
    return shape_problem(
        "FastEnhancer", std::to_string(p.encoder_layers) + " encoder layers, at most 8 are stored");
  }
  for (uint64_t i = 0; i < p.encoder_layers; ++i) {
    const std::string where = "encoder layer " + std::to_string(i);
    if (!stored.layers[i]) return where + ": no weights stored";
    const Conv2dNormActConfig config = layer_config(p, i);
    if (auto q = within(where, Conv2dNormAct::check(config, *stored.layers[i]))) return q;
    const Conv2dNormAct block(config, *stored.layers[i]);
    if (auto q = within(where, keeps_size(block, window, reduced_bins, reduced_bins))) return q;
  }
  return std::nullopt;
}

void Encoder::forward(arena::ArenaSet& arenas, Tensor x, SkipTensors& skips) const noexcept {
  // The full-window maps come from the heap; each is cut to its first frame once the next
  // stage has read it.
  Tensor full = input_conv.forward(arenas, std::move(x));
  // Resetting the count releases nothing, so the caller must pass a struct that holds no maps.
  skips.count = 0;
  // The loop runs once more than there are layers, as each pass stores the previous stage's map
  // before moving on. With 2 layers, pass 0 stores the input map and runs layer 0, pass 1 stores
  // layer 0's map and runs layer 1, and pass 2 stores layer 1's map and ends.
  for (uint64_t i = 0;; ++i) {
    const Tensor first =
        tensor::ops::view::slice_view(full, {{0, kEnd}, {0, kEnd}, {0, 1}, {0, kEnd}});
    // The slice only views the full map, which is released further down, so the kept frame needs
    // storage of its own.
    Tensor cut = arenas.stack.alloc(first.dims());
    tensor::ops::copy::copy_strided(cut, first);
    Tensor next;
    const bool more = i < layer_count;
    if (more) {
      check_index(i, kSlots);
      if (!layers[i]) fatal("Params should exist");
      // The layer gets a view, so the full map remains owned here and is released once, after both
      // the copy and this layer have read it.
      next = layers[i]->forward(arenas, full.view());
    }
    full.release();
    check_index(skips.count, kMaxSkips);
    skips.maps[skips.count++] = std::move(cut);
    if (!more) break;
    full = std::move(next);
  }
}

}  // namespace zirvo::custom_layers::fast_enhancer::encoder
