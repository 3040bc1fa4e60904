#pragma once
// The AudioInsightCrnn analysis network: the magnitude spectrogram is cut into segments of L
// frames, a six-layer CNN turns every segment into one feature vector, a GRU runs over the
// sequence of segment vectors, and two attention-pool heads pool the GRU outputs into scores.
//
// Built once per runner from references into the model's weights; the only state it keeps is
// the GRU's hidden state, zeroed at the start of every analysis so analyses are independent.

#include <array>
#include <cstdint>
#include <optional>

#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/audio_insight_crnn/window_segmenter.h"
#include "zirvo/src/custom_layers/observability_unet/attention_pool.h"
#include "zirvo/src/layers/batch_norm_2d.h"
#include "zirvo/src/layers/conv2d.h"
#include "zirvo/src/layers/gru.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::audio_insight_crnn::audio_insight_crnn {

using observability_unet::attention_pool::AttentionPool;
using observability_unet::attention_pool::AttentionPoolConfig;
using observability_unet::attention_pool::AttentionPoolParams;
using observability_unet::attention_pool::HeadOutputs;
using Size2 = std::array<uint64_t, 2>;

inline constexpr uint64_t kConvBlocks = 6;

using qormodel::network::AudioInsightCrnnParams;

struct AudioInsightCrnn {
  std::optional<tensor::Tensor> state;  // GRU hidden state [layers, 1, Hd], absent when built
  layers::gru::Gru gru;
  std::array<Size2, 3> pool_sizes;
  std::array<layers::batch_norm_2d::BatchNorm2d, kConvBlocks> norms;
  std::array<layers::conv2d::Conv2d, kConvBlocks> convs;
  AttentionPool head1;
  AttentionPool head2;
  spectrogram_segmenter::SpectrogramSegmenter segmenter;
  uint64_t segment_features;  // D = c3 p3h
  uint64_t head1_outputs;
  uint64_t head2_outputs;

  // Stops on what `check_records` reports (a missing GRU layer or bias with the GRU's own
  // messages, a head that cannot be built with the head's).
  // Borrows the record's weights, which must outlive the network.
  explicit AudioInsightCrnn(const AudioInsightCrnnParams& params) noexcept;

  // What the constructor would stop on: GRU layers outside 1..4, a used GRU layer without
  // weights or either bias, a head whose hidden sizes or weights are incomplete.
  static layers::ShapeProblem check_records(const AudioInsightCrnnParams& params);

  // What a forward pass over spectrograms of `bins` bins and at most `max_frames` frames would
  // trip on: segment sizes (a hop of 0 only matters once a spectrogram can be longer than one
  // segment), every weight shape and the channel chain, feature maps that vanish or exceed
  // max_elements, a segment vector of other than D values, heads with fewer than 3 and 7
  // outputs.
  layers::ShapeProblem check_shapes(uint64_t bins, uint64_t max_frames,
                                    uint64_t max_elements) const;

  // x is the magnitude spectrogram [1, 1, frames, F] (borrowed, kept). Returns both head
  // outputs, heap tensors [1, n_out] owned by the caller.
  HeadOutputs forward(arena::ArenaSet& arenas, const tensor::Tensor& x) noexcept;

  // Zeroes the kept GRU state in place (the tensor stays).
  void reset_state() noexcept;
};

}  // namespace zirvo::custom_layers::audio_insight_crnn::audio_insight_crnn
