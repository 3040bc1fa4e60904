/*
 * Runs a spectrogram-like map through convolution stages that halve it, a bottleneck and a
 * projection that collapses the frequency axis, then gives the resulting time sequence to two
 * pooling heads. Channel widths come from one doubling rule shared by the stages, the bottleneck
 * and the heads. The expected order is the record check, construction, the shape check with the
 * real frame and memory limits, then the forward pass. The shape check walks the same path as the
 * forward pass on sizes alone. The network is not modified by a forward pass, and input too short
 * to survive the halving still gives both heads a valid, empty sequence.
 */
#include "zirvo/src/custom_layers/observability_unet/observability_unet.h"

#include <algorithm>
#include <string>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/custom_layers/common/feature_map_plan.h"
#include "zirvo/src/tensor/ops/transpose.h"
#include "zirvo/src/tensor/shape.h"

namespace zirvo::custom_layers::observability_unet::observability_unet {

using common::feature_map_plan::MapSize;
using layers::shape_problem;
using layers::ShapeProblem;
using layers::batch_norm_2d::BatchNorm2d;
using layers::conv2d::Conv2d;
using layers::conv2d::Conv2dMode;
using tensor::Tensor;

namespace {

constexpr float kNormEps = 1e-5f;

using tensor::optional_ptr;

// Keeps every loop over the stage array within its slots, whatever count is stored.
uint64_t used_stages(uint64_t stage_count) { return std::min(stage_count, kStageSlots); }

// F halved n times; a shift of 64 or more would be undefined, and leaves nothing anyway.
uint64_t halved(uint64_t bins, uint64_t n) { return n >= 64 ? 0 : bins >> n; }

// The two convolutions and batch norms of a stage or of the bottleneck, in -> out channels.
UnetEncoderStage make_stage(const ObservabilityUnetParams& c, const UnetEncoderStageParams& p,
                            uint64_t in, uint64_t out) {
  // Half the kernel is used as padding, so an odd kernel keeps the map's size: with 3 and padding
  // 1, n + 2 - 3 + 1 = n. An even kernel adds one: with 4 and padding 2 the result is n + 1.
  const auto [kh, kw] = c.conv_kernel;
  const auto conv = [&](const layers::conv2d::Conv2dParams& w, uint64_t from) {
    return Conv2d{w.weight,
                  from,
                  out,
                  1,
                  {kh / 2, kw / 2},
                  {1, 1},
                  {1, 1},
                  {kh, kw},
                  optional_ptr(w.bias),
                  Conv2dMode::Standard};
  };
  // The initialiser follows the order of the struct's fields, not the order of execution, which is
  // conv1, bn1, conv2, bn2. Both norms take `out` channels because each follows a convolution that
  // produces them. The bottleneck is given a pool as well, but the forward pass calls only its
  // block.
  return UnetEncoderStage{BatchNorm2d::from_params(p.bn1, out, kNormEps),
                          BatchNorm2d::from_params(p.bn2, out, kNormEps), conv(p.conv1, in),
                          conv(p.conv2, out),
                          layers::max_pool_2d::MaxPool2d{{2, 2}, {2, 2}, {0, 0}, {1, 1}, 0}};
}

// The first stage reads the single input channel; each later one reads what the stage before it
// produced.
uint64_t stage_input_channels(uint64_t base_channels, uint64_t i) {
  return i == 0 ? 1 : stage_channels(base_channels, i - 1);
}

std::array<std::optional<UnetEncoderStage>, kStageSlots> make_stages(
    const ObservabilityUnetParams& c) {
  std::array<std::optional<UnetEncoderStage>, kStageSlots> stages;
  // Slots past the used count stay empty. A missing record below it stops the program, which
  // check_records reports beforehand as a problem.
  for (uint64_t i = 0; i < used_stages(c.stage_count); ++i) {
    if (!c.stages[i]) fatal("Expected encoder stage params");
    stages[i].emplace(make_stage(c, *c.stages[i], stage_input_channels(c.base_channels, i),
                                 stage_channels(c.base_channels, i)));
  }
  return stages;
}

// The block of a stage or the bottleneck over a map, which becomes the block's output.
ShapeProblem plan_block(const char* what, const UnetEncoderStage& s, MapSize& map,
                        uint64_t max_elements) {
  using common::feature_map_plan::plan_conv;
  using common::feature_map_plan::plan_norm;
  // The stage's own shapes are checked first, then the layers in execution order, since each one
  // has to fit the map left by the one before.
  if (auto p = s.check_shapes()) return shape_problem(what, *p);
  if (auto p = plan_conv(what, s.conv1, map, max_elements)) return p;
  if (auto p = plan_norm(what, s.bn1, map)) return p;
  if (auto p = plan_conv(what, s.conv2, map, max_elements)) return p;
  return plan_norm(what, s.bn2, map);
}

// True when the block would meet a time axis that has shrunk to nothing with a kernel taller
// than its padding: every later map then has no rows either, so the heads see an empty
// sequence.
bool time_vanished(const UnetEncoderStage& s, const Tensor& x) {
  // Zero rows alone are not enough: if the padding can still fill the kernel, the convolution
  // yields rows and the pass goes on. A kernel of 3 with padding 1 has only 2 padded rows to
  // cover, so it yields none.
  return x.shape[2] == 0 && !s.conv1.output_size(0, x.shape[3]).has_value();
}

}  // namespace

// Doubles per stage up to eight times the base. A base of 16 gives 16, 32, 64, 128 and then stays
// at 128. At the largest base check_shapes accepts, 2^32, the biggest intermediate value is 2^36,
// far from wrapping.
uint64_t stage_channels(uint64_t base_channels, uint64_t i) noexcept {
  uint64_t c = base_channels;
  for (uint64_t k = 0; k < i; ++k) c = std::min(2 * c, 8 * base_channels);
  return c;
}

// Index stage_count in the channel rule is the bottleneck's output width, which both heads read.
// The projection's input width is the bin count halved once per stage: an fft_size of 512 gives
// 257 bins, and three stages leave 257 >> 3 = 32. Without stages the bottleneck reads the single
// input channel itself.
ObservabilityUnet::ObservabilityUnet(const ObservabilityUnetParams& c) noexcept
    : head1(c.head1_config, stage_channels(c.base_channels, c.stage_count), c.head1_outputs,
            c.head1),
      head2(c.head2_config, stage_channels(c.base_channels, c.stage_count), c.head2_outputs,
            c.head2),
      freq_proj{c.freq_proj.weight, halved(c.fft_size / 2 + 1, c.stage_count), 1,
                optional_ptr(c.freq_proj.bias)},
      stage_count(c.stage_count), stages(make_stages(c)),
      bottleneck(
          make_stage(c, c.bottleneck,
                     c.stage_count == 0 ? 1 : stage_channels(c.base_channels, c.stage_count - 1),
                     stage_channels(c.base_channels, c.stage_count))),
      base_channels(c.base_channels), bins(c.fft_size / 2 + 1), head1_outputs(c.head1_outputs),
      head2_outputs(c.head2_outputs) {}

ShapeProblem ObservabilityUnet::check_records(const ObservabilityUnetParams& c) {
  // This must come before the loop, which indexes the stage array with the unclamped count.
  if (c.stage_count > kStageSlots) {
    return shape_problem("encoder", std::to_string(c.stage_count) + " stages, at most 3 exist");
  }
  for (uint64_t i = 0; i < c.stage_count; ++i) {
    if (!c.stages[i]) {
      return shape_problem("encoder", "stage " + std::to_string(i) + " has no parameters");
    }
  }
  if (auto p = attention_pool::check_records(c.head1_config, c.head1)) {
    return shape_problem("head 1", *p);
  }
  if (auto p = attention_pool::check_records(c.head2_config, c.head2)) {
    return shape_problem("head 2", *p);
  }
  return std::nullopt;
}

ShapeProblem ObservabilityUnet::check_shapes(uint64_t runner_bins, uint64_t max_frames,
                                             uint64_t max_elements) const {
  if (head1_outputs < 3) return shape_problem("head 1", "fewer than 3 outputs");
  if (head2_outputs < 7) return shape_problem("head 2", "fewer than 7 outputs");
  if (bins != runner_bins) {
    return shape_problem("ObservabilityUnet", "reads " + std::to_string(bins) +
                                                  " bins, the model's framing gives " +
                                                  std::to_string(runner_bins));
  }
  // The channel plan doubles up to 8 c0, which must not wrap.
  if (base_channels == 0 || base_channels > (uint64_t{1} << 32)) {
    return shape_problem("ObservabilityUnet", "base channels outside 1 to 2^32");
  }
  // Time rows are planned as at least one: a time axis that vanishes ends the forward pass
  // early with an empty sequence, which needs no memory.
  MapSize map{1, std::max<uint64_t>(max_frames, 1), bins};
  // The input map itself is held to the element limit before any layer is planned.
  if (auto p = common::feature_map_plan::plan_budget("input", map, max_elements)) return p;
  const char* const names[kStageSlots] = {"encoder stage 0", "encoder stage 1", "encoder stage 2"};
  for (uint64_t i = 0; i < used_stages(stage_count); ++i) {
    if (!stages[i]) return shape_problem(names[i], "missing");
    if (auto p = plan_block(names[i], *stages[i], map, max_elements)) return p;
    // Mirrors the 2x2 pool, rounding down: 5 rows become 2. Rows are held at 1 or more, but the
    // width is not, so it stays comparable with the projection's input.
    map.height = std::max<uint64_t>(map.height / 2, 1);
    map.width /= 2;
  }
  if (auto p = plan_block("bottleneck", bottleneck, map, max_elements)) return p;
  // The constructor derived in_features from halving alone, while the planned width also includes
  // what the convolutions do. Odd kernels agree, as in 257, 128, 64, 32; even kernels widen the
  // map and can be refused here.
  if (map.width != freq_proj.in_features) {
    return shape_problem("frequency projection", "reads " + std::to_string(freq_proj.in_features) +
                                                     " bins, the bottleneck gives " +
                                                     std::to_string(map.width));
  }
  if (auto p = layers::check_matrix("frequency projection", freq_proj.weight, freq_proj.in_features,
                                    1)) {
    return p;
  }
  if (freq_proj.bias != nullptr) {
    if (auto p = layers::check_per_channel("frequency projection bias", *freq_proj.bias, 1)) {
      return p;
    }
  }
  if (auto p = head1.check_shapes()) return shape_problem("head 1", *p);
  if (auto p = head2.check_shapes()) return shape_problem("head 2", *p);
  return std::nullopt;
}

HeadOutputs ObservabilityUnet::forward(arena::ArenaSet& arenas,
                                       const Tensor& input) const noexcept {
  const uint64_t channels = bottleneck.conv2.out_channels;  // c(n)
  // Working on a view leaves the caller's tensor in place while `x` is replaced stage by stage.
  Tensor x = input.view();
  bool vanished = false;
  for (uint64_t i = 0; i < used_stages(stage_count) && !vanished; ++i) {
    if (!stages[i]) fatal("Stage should exist");
    // Tested before the stage runs, because its first convolution has no valid output size for
    // such a map.
    if (time_vanished(*stages[i], x)) {
      vanished = true;
      break;
    }
    unet_encoder_stage::UnetStageOutput out = stages[i]->forward(arenas, std::move(x));
    // Only the pooled map goes on to the next stage. No decoder here reads the full-size features,
    // so they are freed at once.
    out.features.release();
    x = std::move(out.pooled);
  }
  // The last pool may be what removed the rows, so the bottleneck's input needs the same test. The
  // short circuit skips it when a stage has already ended the loop.
  vanished = vanished || time_vanished(bottleneck, x);

  Tensor sequence;
  if (vanished) {
    x.release();
    // Zero frames, but the full channel width, so the heads still see the rank and feature size
    // they were built for.
    sequence = arenas.stack.alloc({1, 0, channels});
  } else {
    Tensor y = bottleneck.block(arenas, std::move(x));
    // The projection acts on the last axis and reduces it to 1. The squeeze drops that axis, and
    // the transpose turns [1, c, T] into the [1, T, c] order the heads read.
    y = freq_proj.forward(arenas, std::move(y));
    tensor::shape::Shape::squeeze(y, -1);
    sequence = tensor::ops::transpose::transpose(y, arenas, 1, 2);
    y.release();
  }
  // Each head consumes its argument, so both get views and the sequence is released only after the
  // second has finished.
  HeadOutputs heads{head1.forward(arenas, sequence.view()), head2.forward(arenas, sequence.view())};
  sequence.release();
  return heads;
}

}  // namespace zirvo::custom_layers::observability_unet::observability_unet
