#include "qormodel/src/container/layer_records.h"

#include "qormodel/src/container/tensor_record.h"

namespace qormodel::layers {

using container::decode_optional_tensor;
using container::decode_tensor;

Pair decode_pair(ValueReader& r) noexcept {
  Pair p{};
  p[0] = r.read_u64();
  p[1] = r.read_u64();
  return p;
}

std::optional<std::uint64_t> decode_optional_u64(ValueReader& r) noexcept {
  if (!r.read_option_tag(kOptionU64)) return std::nullopt;
  const std::uint64_t v = r.read_u64();
  if (r.failed()) return std::nullopt;
  return v;
}

std::array<std::optional<std::uint64_t>, 3> decode_three_optional_u64(ValueReader& r) noexcept {
  std::array<std::optional<std::uint64_t>, 3> out;
  for (auto& v : out) v = decode_optional_u64(r);
  return out;
}

Activation decode_activation(ValueReader& r) noexcept {
  const std::uint32_t index = r.read_variant(kActivationName, kLastActivation);
  return r.failed() ? Activation::ReLU : static_cast<Activation>(index);
}

std::optional<Activation> decode_optional_activation(ValueReader& r) noexcept {
  if (!r.read_option_tag(kOptionActivation)) return std::nullopt;
  const Activation a = decode_activation(r);
  if (r.failed()) return std::nullopt;
  return a;
}

UpsampleConv decode_upsample_conv(ValueReader& r) noexcept {
  const std::uint32_t index = r.read_variant(kUpsampleConvName, kLastUpsampleConv);
  return r.failed() ? UpsampleConv::PixelShuffle : static_cast<UpsampleConv>(index);
}

void decode(ValueReader& r, LinearParams& out) noexcept {
  out.weight = decode_tensor(r);
  out.bias = decode_optional_tensor(r, kOptionTensor);
}

void decode(ValueReader& r, BatchNorm2dParams& out) noexcept {
  out.weight = decode_tensor(r);
  out.bias = decode_tensor(r);
  out.running_mean = decode_tensor(r);
  out.running_var = decode_tensor(r);
}

void decode(ValueReader& r, Conv2dNormActParams& out) noexcept {
  decode(r, out.conv);
  decode_optional(r, out.pointwise, kOptionConv2dParams);
  decode_optional(r, out.norm, kOptionBatchNorm2dParams);
}

void decode(ValueReader& r, GroupedLinearParams& out) noexcept {
  out.stored_size = r.read_u64();
  decode_optional_array(r, out.groups, kOptionLinearParams);
}

void decode(ValueReader& r, GruLayerParams& out) noexcept {
  out.weight_ih = decode_tensor(r);
  out.weight_hh = decode_tensor(r);
  out.bias_ih = decode_optional_tensor(r, kOptionTensor);
  out.bias_hh = decode_optional_tensor(r, kOptionTensor);
}

void decode(ValueReader& r, GruParams& out) noexcept {
  out.stored_size = r.read_u64();
  decode_optional_array(r, out.layers, kOptionGruLayerParams);
}

void decode(ValueReader& r, DfnVadConfig& out) noexcept {
  out.first_value = r.read_u64();
  out.channels = r.read_u64();
  out.kernel = decode_pair(r);
  out.extra_layers = r.read_u64();
  out.lookahead = r.read_u64();
}

void decode(ValueReader& r, SpeakerFusionConfig& out) noexcept {
  out.features = r.read_u64();
  out.embedding_size = r.read_u64();
  out.hidden_size = decode_optional_u64(r);
}

void decode(ValueReader& r, VadDecoderParams& out) noexcept {
  decode(r, out.input_conv);
  decode(r, out.linear1);
  decode(r, out.linear2);
  out.stored_size = r.read_u64();
  decode_optional_array(r, out.extra_convs, kOptionConv2dNormActParams);
}

void decode(ValueReader& r, AttentionPoolConfig& out) noexcept {
  out.hidden_sizes = decode_three_optional_u64(r);
  out.hidden_activation = decode_activation(r);
  out.output_activation = decode_activation(r);
  out.temperature = r.read_f32();
}

void decode(ValueReader& r, AttentionPoolParams& out) noexcept {
  out.norm_weight = decode_optional_tensor(r, kOptionTensor);
  out.norm_bias = decode_optional_tensor(r, kOptionTensor);
  decode(r, out.attention);
  out.stored_size = r.read_u64();
  decode_optional_array(r, out.hidden, kOptionLinearParams);
  decode(r, out.output);
}

void decode(ValueReader& r, UnetEncoderStageParams& out) noexcept {
  decode(r, out.conv1);
  decode(r, out.bn1);
  decode(r, out.conv2);
  decode(r, out.bn2);
}

}  // namespace qormodel::layers
