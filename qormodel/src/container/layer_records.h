#pragma once
// Layer parameter records: the stored weights and small settings from which the network
// descriptions are assembled (linear and convolution weights, batch normalisation, convolution
// blocks, grouped linear layers, GRUs, the VAD head, the speaker conditioner, attention-pool
// heads and UNet encoder stages). The records of single layers and of the heads and stages
// built from them are plain structs of the zirvo parameter records (zirvo/src/params), which
// the layers take as they are; the decoders below fill them.
//
// Records hold their weights as Borrowed tensors viewing the container's data region, their
// optional parts as present/absent values and their sizes as stored. Nothing is validated
// beyond the encoding: the layer builders check widths, counts and shapes when they build a
// network. Every decoder reads its fields in file order from the record reader; on a failure
// the reader keeps the first cause and the record's content no longer matters (the whole
// description is dropped).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qormodel/src/container/value_reader.h"
#include "zirvo/src/params/attention_pool_params.h"
#include "zirvo/src/params/batch_norm_2d_params.h"
#include "zirvo/src/params/conv2d_norm_act_params.h"
#include "zirvo/src/params/dfn_params.h"
#include "zirvo/src/params/gru_params.h"
#include "zirvo/src/params/linear_params.h"
#include "zirvo/src/params/unet_encoder_stage_params.h"
#include "zirvo/src/tensor/ops/activation_kind.h"
#include "zirvo/src/tensor/tensor.h"

namespace qormodel::layers {

using container::ValueReader;
using zirvo::tensor::Tensor;

// Names of the optional records, as unexpected-variant failures of their tag bytes carry them.
inline constexpr std::string_view kOptionTensor = "optional tensor";
inline constexpr std::string_view kOptionU64 = "optional u64";
inline constexpr std::string_view kOptionActivation = "optional Activation";
inline constexpr std::string_view kOptionConv2dParams = "optional Conv2dParams";
inline constexpr std::string_view kOptionBatchNorm2dParams = "optional BatchNorm2dParams";
inline constexpr std::string_view kOptionLinearParams = "optional LinearParams";
inline constexpr std::string_view kOptionGruLayerParams = "optional GruLayerParams";
inline constexpr std::string_view kOptionConv2dNormActParams = "optional Conv2dNormActParams";
inline constexpr std::string_view kOptionGroupedLinearParams = "optional GroupedLinearParams";
inline constexpr std::string_view kOptionDfnVadConfig = "optional DfnVadConfig";
inline constexpr std::string_view kOptionSpeakerFusionConfig = "optional SpeakerFusionConfig";
inline constexpr std::string_view kOptionVadDecoderParams = "optional VadDecoderParams";
inline constexpr std::string_view kOptionUnetEncoderStageParams = "optional UnetEncoderStageParams";

inline constexpr std::string_view kActivationName = "Activation";
inline constexpr std::string_view kUpsampleConvName = "UpsampleConv";

// A pair of sizes, (time, frequency) for kernels.
using Pair = std::array<std::uint64_t, 2>;

// The stored records, by their short names.
using zirvo::custom_layers::common::conv2d_norm_act::Conv2dNormActParams;
using zirvo::custom_layers::dfn::grouped_linear::GroupedLinearParams;
using zirvo::custom_layers::dfn::grouped_linear::kGroupedLinearSlots;
using zirvo::custom_layers::observability_unet::attention_pool::AttentionPoolConfig;
using zirvo::custom_layers::observability_unet::attention_pool::AttentionPoolParams;
using zirvo::custom_layers::observability_unet::unet_encoder_stage::UnetEncoderStageParams;
using zirvo::layers::batch_norm_2d::BatchNorm2dParams;
using zirvo::layers::conv2d::Conv2dParams;
using zirvo::layers::gru::GruLayerParams;
using zirvo::layers::gru::GruParams;
using zirvo::layers::linear::LinearParams;
using zirvo::tensor::ops::activations::Activation;
using DfnVadConfig = zirvo::custom_layers::dfn::deep_filter_net::VadConfig;
using zirvo::custom_layers::dfn::deep_filter_net::SpeakerFusionConfig;
using zirvo::custom_layers::dfn::vad_decoder::kVadDecoderExtraSlots;
using zirvo::custom_layers::dfn::vad_decoder::VadDecoderParams;

// Highest stored activation index; the stored variant index is the enumerator's number.
inline constexpr std::uint32_t kLastActivation = static_cast<std::uint32_t>(Activation::Linear);

// Upsampling kind of the ERB decoder. `Transposed` decodes; the network builder refuses it.
enum class UpsampleConv : std::uint32_t { PixelShuffle = 0, Transposed = 1 };
inline constexpr std::uint32_t kLastUpsampleConv = 1;

// --- Decoders ------------------------------------------------------------------------------
// Each reads exactly its record's bytes in file order into `out` (which starts empty).

Pair decode_pair(ValueReader& r) noexcept;
std::optional<std::uint64_t> decode_optional_u64(ValueReader& r) noexcept;
std::array<std::optional<std::uint64_t>, 3> decode_three_optional_u64(ValueReader& r) noexcept;
Activation decode_activation(ValueReader& r) noexcept;
std::optional<Activation> decode_optional_activation(ValueReader& r) noexcept;
UpsampleConv decode_upsample_conv(ValueReader& r) noexcept;

void decode(ValueReader& r, LinearParams& out) noexcept;
void decode(ValueReader& r, BatchNorm2dParams& out) noexcept;
void decode(ValueReader& r, Conv2dNormActParams& out) noexcept;
void decode(ValueReader& r, GroupedLinearParams& out) noexcept;
void decode(ValueReader& r, GruLayerParams& out) noexcept;
void decode(ValueReader& r, GruParams& out) noexcept;
void decode(ValueReader& r, DfnVadConfig& out) noexcept;
void decode(ValueReader& r, SpeakerFusionConfig& out) noexcept;
void decode(ValueReader& r, VadDecoderParams& out) noexcept;
void decode(ValueReader& r, AttentionPoolConfig& out) noexcept;
void decode(ValueReader& r, AttentionPoolParams& out) noexcept;
void decode(ValueReader& r, UnetEncoderStageParams& out) noexcept;

// An optional record: a tag byte (a byte other than 0 or 1 fails naming `type`), then the
// record when present. `out` is left absent on a failure.
template <typename T>
void decode_optional(ValueReader& r, std::optional<T>& out, std::string_view type) noexcept {
  out.reset();
  if (!r.read_option_tag(type)) return;
  decode(r, out.emplace());
  if (r.failed()) out.reset();
}

// A fixed array of optional records, every slot with its own tag byte; an absent slot does
// not end the array.
template <typename T, std::size_t N>
void decode_optional_array(ValueReader& r, std::array<std::optional<T>, N>& out,
                           std::string_view type) noexcept {
  for (auto& slot : out) decode_optional(r, slot, type);
}

}  // namespace qormodel::layers
