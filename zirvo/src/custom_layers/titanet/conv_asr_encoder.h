#pragma once
// The encoder of the speaker-embedding network: five Jasper blocks in a row.

#include <array>
#include <cstdint>
#include <optional>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/titanet/jasper_block.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::titanet::conv_asr_encoder {

inline constexpr uint64_t kBlockSlots = 5;

using Architecture = std::array<jasper_block::JasperArchitecture, kBlockSlots>;

struct ConvAsrEncoder {
  std::array<std::optional<jasper_block::JasperBlock>, kBlockSlots> blocks;
  uint64_t input_features;
  uint64_t block_count;
  uint64_t output_channels;

  // Block i from row i and stored block record i; an absent record stops with "Params should
  // exist". The stored record's block count is not read: the architecture decides.
  ConvAsrEncoder(const Architecture& architecture,
                 const std::array<std::optional<jasper_block::JasperBlockParams>, kBlockSlots>&
                     stored) noexcept;

  // x [B, input_features, T] is consumed; the result is a new heap tensor
  // [B, output_channels, T].
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor x) const noexcept;
};

}  // namespace zirvo::custom_layers::titanet::conv_asr_encoder
