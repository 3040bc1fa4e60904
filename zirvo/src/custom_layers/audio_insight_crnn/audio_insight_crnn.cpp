/*
 * Builds the network from a weight record, checks it, and runs it over one spectrogram. The
 * constructor derives the geometry of all layers from the configuration, check_shapes replays the
 * chain of blocks and pools on map sizes alone, and forward runs the same chain on data, so a
 * change to the order must be made in both. In forward each segment becomes one row of a sequence,
 * the GRU runs over the rows, and both heads read its output. The GRU state is the one member a
 * pass changes. check_records belongs before construction and check_shapes before forward, because
 * those two stop the program instead of reporting.
 */
#include "zirvo/src/custom_layers/audio_insight_crnn/audio_insight_crnn.h"

#include <algorithm>
#include <string>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/custom_layers/common/feature_map_plan.h"
#include "zirvo/src/layers/adaptive_max_pool_2d.h"
#include "zirvo/src/tensor/ops/activation_ops.h"

namespace zirvo::custom_layers::audio_insight_crnn::audio_insight_crnn {

using common::feature_map_plan::MapSize;
using layers::shape_problem;
using layers::ShapeProblem;
using layers::batch_norm_2d::BatchNorm2d;
using layers::conv2d::Conv2d;
using layers::conv2d::Conv2dMode;
using tensor::Tensor;

namespace {

// Batch-norm epsilon of every block.
constexpr float kNormEps = 1e-5f;

using tensor::optional_ptr;

// In and out channels of conv block i: 1 -> c1 -> c2 -> c3, then c3 -> c3.
Size2 block_channels(const AudioInsightCrnnParams& c, uint64_t i) {
  const auto [c1, c2, c3] = c.block_channels;
  switch (i) {
    case 0: return {1, c1};
    case 1: return {c1, c2};
    case 2: return {c2, c3};
    default: return {c3, c3};
  }
}

// Blocks 0 to 4 keep the map size with odd kernels; block 5 spans the whole width of the last
// pool, so its output is one column.
Conv2d make_conv(const AudioInsightCrnnParams& c, uint64_t i) {
  const auto [kh, kw] = c.conv_kernel;
  const bool last = i == kConvBlocks - 1;
  // With a last pool of 4 x 8, block 5 gets a kernel 8 wide and no width padding, so its output
  // width is 8 - 8 + 1 = 1.
  const uint64_t width = last ? c.pool_sizes[2][1] : kw;
  const auto [in, out] = block_channels(c, i);
  const auto& conv = c.conv_blocks[i].conv;
  // After the channels come groups, padding, dilation, stride and kernel size, height before
  // width. A kernel height of 3 pads by 1 and keeps the height; a height of 4 would pad by 2 and
  // add a row. Blocks 4 and 5 have no pool behind them to absorb that, so check_shapes then
  // refuses the final map.
  return Conv2d{conv.weight,
                in,
                out,
                1,
                {kh / 2, last ? 0 : kw / 2},
                {1, 1},
                {1, 1},
                {kh, width},
                optional_ptr(conv.bias),
                Conv2dMode::Standard};
}

// The norm follows its convolution, so it is sized by the block's output channels.
BatchNorm2d make_norm(const AudioInsightCrnnParams& c, uint64_t i) {
  return BatchNorm2d::from_params(c.conv_blocks[i].norm, block_channels(c, i)[1], kNormEps);
}

layers::gru::GruConfig gru_config(const AudioInsightCrnnParams& c) {
  // D wraps only for sizes check_shapes refuses.
  return layers::gru::GruConfig{c.block_channels[2] * c.pool_sizes[2][0], c.gru_hidden_size,
                                c.gru_layers, 1, 1};
}

// An adaptive pool reaches its configured size from any non-empty map, so the input extents only
// have to be non-zero and are then replaced. Channels pass through unchanged.
ShapeProblem plan_pool(const char* what, const Size2& size, MapSize& map) {
  if (map.height == 0 || map.width == 0) return shape_problem(what, "empty input map");
  if (size[0] == 0 || size[1] == 0) return shape_problem(what, "empty output size");
  map.height = size[0];
  map.width = size[1];
  return std::nullopt;
}

}  // namespace

// The state stays empty until the first forward pass. Both heads take the GRU's hidden size as
// their input width, and segment_features repeats the product that gru_config uses as the GRU's
// input size.
AudioInsightCrnn::AudioInsightCrnn(const AudioInsightCrnnParams& c) noexcept
    : gru(gru_config(c), c.gru),
      pool_sizes(c.pool_sizes), norms{make_norm(c, 0), make_norm(c, 1), make_norm(c, 2),
                                      make_norm(c, 3), make_norm(c, 4), make_norm(c, 5)},
      convs{make_conv(c, 0), make_conv(c, 1), make_conv(c, 2),
            make_conv(c, 3), make_conv(c, 4), make_conv(c, 5)},
      head1(c.head1_config, c.gru_hidden_size, c.head1_outputs, c.head1),
      head2(c.head2_config, c.gru_hidden_size, c.head2_outputs, c.head2),
      segmenter{c.segment_length, c.segment_hop},
      segment_features(c.block_channels[2] * c.pool_sizes[2][0]), head1_outputs(c.head1_outputs),
      head2_outputs(c.head2_outputs) {}

ShapeProblem AudioInsightCrnn::check_records(const AudioInsightCrnnParams& c) {
  // The range is tested first because the loop below indexes the record's layer slots with it.
  if (c.gru_layers == 0 || c.gru_layers > layers::gru::kGruLayerSlots) {
    return shape_problem("GRU", std::to_string(c.gru_layers) + " layers, expected 1 to 4");
  }
  for (uint64_t l = 0; l < c.gru_layers; ++l) {
    const auto& layer = c.gru.layers[l];
    const std::string at = "GRU layer " + std::to_string(l);
    if (!layer) return shape_problem(at.c_str(), "missing");
    if (!layer->bias_ih) return shape_problem(at.c_str(), "no input-hidden bias");
    if (!layer->bias_hh) return shape_problem(at.c_str(), "no hidden-hidden bias");
  }
  if (auto p = observability_unet::attention_pool::check_records(c.head1_config, c.head1)) {
    return shape_problem("head 1", *p);
  }
  if (auto p = observability_unet::attention_pool::check_records(c.head2_config, c.head2)) {
    return shape_problem("head 2", *p);
  }
  return std::nullopt;
}

// One map size is handed from step to step in the order forward runs the layers, so each check
// sees the size its layer would really receive. The first problem found is returned, and nullopt
// means none.
ShapeProblem AudioInsightCrnn::check_shapes(uint64_t bins, uint64_t max_frames,
                                            uint64_t max_elements) const {
  using common::feature_map_plan::plan_budget;
  using common::feature_map_plan::plan_conv;
  using common::feature_map_plan::plan_norm;
  if (segmenter.segment_length == 0) return shape_problem("segments", "length 0");
  // Segments are counted with a division by the hop only for spectrograms longer than one.
  if (segmenter.segment_hop == 0 && max_frames > segmenter.segment_length) {
    return shape_problem("segments", "hop 0 with more frames than one segment holds");
  }
  if (head1_outputs < 3) return shape_problem("head 1", "fewer than 3 outputs");
  if (head2_outputs < 7) return shape_problem("head 2", "fewer than 7 outputs");
  // 3 Hd must not wrap in the GRU's own checks.
  if (gru.hidden_size == 0 || gru.hidden_size > (uint64_t{1} << 32)) {
    return shape_problem("GRU", "hidden size outside 1 to 2^32");
  }

  // Segments arrive transposed with a single channel: frequency bins are the height and frames the
  // width.
  MapSize map{1, bins, segmenter.segment_length};
  if (auto p = plan_budget("segment", map, max_elements)) return p;
  const char* const names[kConvBlocks] = {"conv block 0", "conv block 1", "conv block 2",
                                          "conv block 3", "conv block 4", "conv block 5"};
  // Adaptive pools follow blocks 0, 1 and 3.
  const int pool_after[kConvBlocks] = {0, 1, -1, 2, -1, -1};
  // An entry of pool_after is an index into pool_sizes, or -1 for no pool. It has to agree with
  // the pool calls in forward.
  for (uint64_t i = 0; i < kConvBlocks; ++i) {
    if (auto p = plan_conv(names[i], convs[i], map, max_elements)) return p;
    if (auto p = plan_norm(names[i], norms[i], map)) return p;
    if (pool_after[i] >= 0) {
      if (auto p = plan_pool(names[i], pool_sizes[pool_after[i]], map)) return p;
      // The budget is tested again because an adaptive pool may enlarge a map, for example from 2
      // to 5 rows.
      if (auto p = plan_budget(names[i], map, max_elements)) return p;
    }
  }
  // With c3 = 64 and a last pool 4 high, the map must be 64 x 4 x 1 and D = 256. The product is
  // recomputed with an overflow check because the constructor multiplies without one, and a
  // wrapped segment_features must not pass.
  const auto d = checked_mul(map.channels, pool_sizes[2][0]);
  if (map.height != pool_sizes[2][0] || map.width != 1 || !d || *d != segment_features) {
    return shape_problem("segment CNN", "ends in a " + std::to_string(map.channels) + " x " +
                                            std::to_string(map.height) + " x " +
                                            std::to_string(map.width) +
                                            " map, not one column of the last pool's height");
  }
  if (gru.input_size != segment_features) return shape_problem("GRU", "input size differs");
  if (auto p = gru.check_shapes()) return p;
  if (auto p = head1.check_shapes()) return shape_problem("head 1", *p);
  if (auto p = head2.check_shapes()) return shape_problem("head 2", *p);
  return std::nullopt;
}

HeadOutputs AudioInsightCrnn::forward(arena::ArenaSet& arenas, const Tensor& x) noexcept {
  // Every analysis starts from a zero GRU state.
  reset_state();
  // Axes 2 and 3 are read from here on, by this method and by the segmenter, so the rank is
  // settled before the first access.
  if (x.rank != 4) zirvo::fatal_index(3, x.rank);
  // The count is at least 1, even for zero frames, so the GRU always receives a row.
  const uint64_t segments = segmenter.segment_count(x.shape[2]);
  const uint64_t d = segment_features;
  // One row of D values per segment, with a batch of 1. It is allocated before the loop because it
  // has to outlive every segment's own tensors.
  Tensor sequence = arenas.stack.alloc({1, segments, d});

  const auto block = [&](uint64_t i, Tensor y) {
    y = convs[i].forward(arenas, std::move(y));
    y = norms[i].forward(arenas, std::move(y));
    tensor::ops::activations::relu(y);
    return y;
  };
  const auto pool = [&](uint64_t i, Tensor y) {
    const layers::adaptive_max_pool_2d::AdaptiveMaxPool2d p{pool_sizes[i][0], pool_sizes[i][1]};
    return p.forward(arenas, std::move(y));
  };
  for (uint64_t s = 0; s < segments; ++s) {
    Tensor y = segmenter.segment(arenas, x, s);
    y = pool(0, block(0, std::move(y)));
    y = pool(1, block(1, std::move(y)));
    y = block(2, std::move(y));
    y = pool(2, block(3, std::move(y)));
    y = block(4, std::move(y));
    y = block(5, std::move(y));
    // [1, c3, p3h, 1] flattened channel-major is row s of the sequence.
    zirvo::check_slice_lengths(y.element_count(), d);
    // The shape and the stored length must both equal D: the copy below reads exactly D floats and
    // has to fill the whole row. With D = 256, segment 2 fills elements 512 to 767.
    zirvo::check_slice_lengths(y.len, d);
    std::copy(y.data, y.data + d, sequence.data + s * d);
    y.release();
  }

  std::optional<Tensor> kept = std::move(state);
  // Moving from an optional leaves it engaged, so it is emptied explicitly; otherwise state would
  // still appear to hold a tensor after its contents went to the GRU.
  state.reset();
  layers::gru::GruOutput out = gru.forward(arenas, std::move(sequence), std::move(kept));
  state.emplace(std::move(out.state));
  // Both heads borrow the same GRU output through views, so it is released only after the second
  // one has finished.
  HeadOutputs heads{head1.forward(arenas, out.output.view()),
                    head2.forward(arenas, out.output.view())};
  out.output.release();
  return heads;
}

void AudioInsightCrnn::reset_state() noexcept {
  // Before the first pass there is nothing to zero, and forward then hands the GRU an empty
  // optional instead of a tensor.
  if (!state) return;
  std::fill(state->data, state->data + state->len, 0.0f);
}

}  // namespace zirvo::custom_layers::audio_insight_crnn::audio_insight_crnn
