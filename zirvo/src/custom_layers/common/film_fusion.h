#pragma once
// The speaker conditioner of target-speaker enhancement: a FiLM layer that scales and shifts
// every feature of the encoder's embedding by amounts computed from a speaker embedding.
//
//   g = linear2(SiLU(linear1(speaker)))                 [B, 2P]
//   out[b, t, k] = (g[b, k] + 1) * emb[b, t, k] + g[b, P + k],   k < P
//
// P must be the embedding's feature count: the result replaces the embedding.
//
// Building from a model file: `FilmFusion::check` answers, as a value, whether the two linear
// layers have the shapes the settings give.

#include <cstdint>

#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/layers/linear.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::common::film_fusion {

using FilmFusionParams = qormodel::network::FilmFusionParams;
using SpeakerFusionConfig = qormodel::layers::SpeakerFusionConfig;

struct FilmFusion {
  layers::linear::Linear linear1;  // D -> W (W = hidden width, or D when absent)
  layers::linear::Linear linear2;  // W -> 2P
  uint64_t features = 0;           // P
  uint64_t embedding_size = 0;     // D

  // Borrows the params' tensors, which must outlive the layer. Run `check` first for a file.
  FilmFusion(const SpeakerFusionConfig& config, const FilmFusionParams& params) noexcept;

  // Whether the layer can be built and run over an embedding of `features` values per frame:
  // P equal to that count, D >= 1, weights [D, W] and [W, 2P], biases of at least W and 2P
  // values. The first problem found, or nothing.
  static layers::ShapeProblem check(const SpeakerFusionConfig& config,
                                    const FilmFusionParams& params, uint64_t features);

  // speaker [B, D] is consumed; emb [B, T', P] is read. Result: a heap-arena tensor
  // [B, T', P]. Rows outside either tensor stop with the index error.
  tensor::Tensor forward(arena::ArenaSet& arenas, const tensor::Tensor& emb,
                         tensor::Tensor speaker) const noexcept;
};

}  // namespace zirvo::custom_layers::common::film_fusion
