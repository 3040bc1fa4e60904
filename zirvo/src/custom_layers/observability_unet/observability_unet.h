#pragma once
// The ObservabilityUnet analysis network: the magnitude spectrogram is a one-channel image
// (height = time, width = frequency) that up to three UNet encoder stages downsample; a final
// block, a linear projection that collapses the frequency axis and two attention-pool heads
// over the remaining time sequence give the scores. No decoder and no kept state.

#include <array>
#include <cstdint>
#include <optional>

#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/observability_unet/attention_pool.h"
#include "zirvo/src/custom_layers/observability_unet/unet_encoder_stage.h"
#include "zirvo/src/layers/linear.h"
#include "zirvo/src/params/linear_params.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::observability_unet::observability_unet {

using attention_pool::AttentionPool;
using attention_pool::AttentionPoolConfig;
using attention_pool::AttentionPoolParams;
using attention_pool::HeadOutputs;
using unet_encoder_stage::UnetEncoderStage;
using unet_encoder_stage::UnetEncoderStageParams;

inline constexpr uint64_t kStageSlots = qormodel::network::kUnetStageSlots;

using qormodel::network::ObservabilityUnetParams;

// Channels of stage i: c(0) = c0, c(i) = min(2 c(i - 1), 8 c0). Wraps only for sizes
// check_shapes refuses.
uint64_t stage_channels(uint64_t base_channels, uint64_t i) noexcept;

struct ObservabilityUnet {
  AttentionPool head1;
  AttentionPool head2;
  layers::linear::Linear freq_proj;  // F_n -> 1 along frequency
  uint64_t stage_count;
  std::array<std::optional<UnetEncoderStage>, kStageSlots> stages;
  UnetEncoderStage bottleneck;  // its block alone runs
  uint64_t base_channels;       // c0
  uint64_t bins;                // F = fft_size / 2 + 1
  uint64_t head1_outputs;
  uint64_t head2_outputs;

  // A stage below min(n, 3) without weights stops with "Expected encoder stage params"; a head
  // that cannot be built stops with the head's messages.
  // Borrows the record's weights, which must outlive the network.
  explicit ObservabilityUnet(const ObservabilityUnetParams& params) noexcept;

  // What the constructor would stop on: n above 3, a missing stage below n, a head whose
  // hidden sizes or weights are incomplete.
  static layers::ShapeProblem check_records(const ObservabilityUnetParams& params);

  // What a forward pass over up to max_frames frames of `runner_bins` bins would trip on: a
  // bin count other than the network's, every weight shape and channel, a frequency axis that
  // vanishes or does not end at the projection's width, maps above max_elements, heads with
  // fewer than 3 and 7 outputs.
  layers::ShapeProblem check_shapes(uint64_t runner_bins, uint64_t max_frames,
                                    uint64_t max_elements) const;

  // x is the magnitude spectrogram [1, 1, frames, F] (borrowed, kept). Returns both head
  // outputs, heap tensors [1, n_out] owned by the caller. A time axis that has shrunk to
  // nothing gives both heads an empty sequence (their pooled vectors are zeros).
  HeadOutputs forward(arena::ArenaSet& arenas, const tensor::Tensor& x) const noexcept;
};

}  // namespace zirvo::custom_layers::observability_unet::observability_unet
