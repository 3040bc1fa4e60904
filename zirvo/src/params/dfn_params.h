#pragma once
// The stored records only the Dfn networks use: grouped linear layers, the settings of the VAD
// head and of the speaker conditioner, and the VAD head's weights.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "zirvo/src/params/conv2d_norm_act_params.h"
#include "zirvo/src/params/linear_params.h"

namespace zirvo::custom_layers::dfn::grouped_linear {

inline constexpr std::size_t kGroupedLinearSlots = 8;

// Slot g holds group g's [in/groups, out/groups] layer.
struct GroupedLinearParams {
  std::uint64_t stored_size = 0;  // kept; no builder reads it
  std::array<std::optional<layers::linear::LinearParams>, kGroupedLinearSlots> groups;
};

}  // namespace zirvo::custom_layers::dfn::grouped_linear

namespace zirvo::custom_layers::dfn::deep_filter_net {

// Settings of the VAD head (not the model metadata's VAD settings).
struct VadConfig {
  std::uint64_t first_value = 0;  // kept; no builder reads it
  std::uint64_t channels = 0;
  std::array<std::uint64_t, 2> kernel{};  // (time, frequency)
  std::uint64_t extra_layers = 0;
  std::uint64_t lookahead = 0;
};

// Settings of the speaker conditioner.
struct SpeakerFusionConfig {
  std::uint64_t features = 0;
  std::uint64_t embedding_size = 0;
  std::optional<std::uint64_t> hidden_size;  // absent: embedding_size
};

}  // namespace zirvo::custom_layers::dfn::deep_filter_net

namespace zirvo::custom_layers::dfn::vad_decoder {

inline constexpr std::size_t kVadDecoderExtraSlots = 4;

// Weights of the VAD head.
struct VadDecoderParams {
  common::conv2d_norm_act::Conv2dNormActParams input_conv;
  layers::linear::LinearParams linear1;  // over the feature axis, features -> 1
  layers::linear::LinearParams linear2;  // over the channel axis, channels -> 1
  std::uint64_t stored_size = 0;         // kept; no builder reads it
  std::array<std::optional<common::conv2d_norm_act::Conv2dNormActParams>, kVadDecoderExtraSlots>
      extra_convs;
};

}  // namespace zirvo::custom_layers::dfn::vad_decoder
