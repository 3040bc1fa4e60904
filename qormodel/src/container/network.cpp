#include "qormodel/src/container/network.h"

#include "qormodel/src/container/tensor_record.h"

namespace qormodel::network {

using container::decode_tensor;
using container::ValueReader;
using layers::decode;
using layers::decode_activation;
using layers::decode_optional;
using layers::decode_optional_activation;
using layers::decode_optional_array;
using layers::decode_pair;
using layers::decode_upsample_conv;

void decode(ValueReader& r, SqueezedGruParams& out) noexcept {
  decode(r, out.linear_in);
  decode(r, out.gru);
  decode_optional(r, out.linear_out, layers::kOptionGroupedLinearParams);
}

void decode(ValueReader& r, DfnEncoderParams& out) noexcept {
  decode(r, out.erb_conv0);
  decode(r, out.erb_conv1);
  decode(r, out.erb_conv2);
  decode(r, out.erb_conv3);
  decode(r, out.df_conv0);
  decode(r, out.df_conv1);
  decode(r, out.df_embedding);
  decode(r, out.gru);
}

void decode(ValueReader& r, ErbDecoderParams& out) noexcept {
  decode(r, out.gru);
  decode(r, out.proj3);
  decode(r, out.conv3);
  decode(r, out.proj2);
  decode(r, out.conv2);
  decode(r, out.proj1);
  decode(r, out.conv1);
  decode(r, out.proj0);
  decode(r, out.output_conv);
}

void decode(ValueReader& r, DfDecoderParams& out) noexcept {
  decode(r, out.gru);
  decode(r, out.proj);
  decode(r, out.output);
}

void decode(ValueReader& r, FilmFusionParams& out) noexcept {
  decode(r, out.linear1);
  decode(r, out.linear2);
}

void decode(ValueReader& r, DeepFilterNetParams& out) noexcept {
  out.fft_size = r.read_u64();
  out.hop_size = r.read_u64();
  out.erb_bands = r.read_u64();
  out.df_bins = r.read_u64();
  out.df_taps = r.read_u64();
  out.df_lookahead = r.read_u64();
  out.input_lookahead = r.read_u64();
  out.input_kernel = decode_pair(r);
  out.conv_kernel = decode_pair(r);
  out.conv_channels = r.read_u64();
  out.separable = r.read_bool();
  out.upsample_conv = decode_upsample_conv(r);
  out.gru_hidden_size = r.read_u64();
  out.encoder_gru_layers = r.read_u64();
  out.erb_decoder_gru_layers = r.read_u64();
  out.df_decoder_gru_layers = r.read_u64();
  out.linear_groups = r.read_u64();
  out.erb_output_activation = decode_optional_activation(r);
  out.df_output_activation = decode_optional_activation(r);
  decode_optional(r, out.vad, layers::kOptionDfnVadConfig);
  decode_optional(r, out.speaker_fusion, layers::kOptionSpeakerFusionConfig);
  out.erb_feature_matrix = decode_tensor(r);
  decode(r, out.encoder);
  decode(r, out.erb_decoder);
  decode(r, out.df_decoder);
  decode_optional(r, out.vad_decoder, layers::kOptionVadDecoderParams);
  decode_optional(r, out.film_fusion, kOptionFilmFusionParams);
  out.erb_mask_matrix = decode_tensor(r);
}

void decode(ValueReader& r, DfnVadParams& out) noexcept {
  out.fft_size = r.read_u64();
  out.hop_size = r.read_u64();
  out.erb_bands = r.read_u64();
  out.df_bins = r.read_u64();
  out.df_taps = r.read_u64();
  out.df_lookahead = r.read_u64();
  out.input_lookahead = r.read_u64();
  out.input_kernel = decode_pair(r);
  out.conv_kernel = decode_pair(r);
  out.conv_channels = r.read_u64();
  out.separable = r.read_bool();
  out.gru_hidden_size = r.read_u64();
  out.encoder_gru_layers = r.read_u64();
  out.linear_groups = r.read_u64();
  decode(r, out.vad);
  out.erb_feature_matrix = decode_tensor(r);
  decode(r, out.encoder);
  decode(r, out.vad_decoder);
}

void decode(ValueReader& r, FastEnhancerEncoderParams& out) noexcept {
  out.stored_size = r.read_u64();
  decode(r, out.input_conv);
  decode_optional_array(r, out.layers, layers::kOptionConv2dNormActParams);
}

void decode(ValueReader& r, RnnFormerBlockParams& out) noexcept {
  decode(r, out.gru);
  decode(r, out.gru_proj);
  decode(r, out.freq_fc1);
  decode(r, out.freq_fc2);
  decode(r, out.out_proj);
}

void decode(ValueReader& r, RnnFormerParams& out) noexcept {
  decode(r, out.freq_in);
  decode(r, out.freq_out);
  decode(r, out.rnn_in_conv);
  decode(r, out.rnn_out_conv);
  out.stored_size = r.read_u64();
  decode_optional_array(r, out.blocks, kOptionRnnFormerBlockParams);
}

void decode(ValueReader& r, DecoderLayerParams& out) noexcept {
  decode(r, out.skip_conv);
  decode(r, out.conv);
}

void decode(ValueReader& r, FastEnhancerDecoderParams& out) noexcept {
  out.stored_size = r.read_u64();
  decode(r, out.final_skip_conv);
  decode(r, out.output_conv);
  decode_optional_array(r, out.layers, kOptionDecoderLayerParams);
}

void decode(ValueReader& r, FastEnhancerParams& out) noexcept {
  out.fft_size = r.read_u64();
  out.conv_channels = r.read_u64();
  out.input_kernel = r.read_u64();
  out.freq_stride = r.read_u64();
  out.decoder_kernel = r.read_u64();
  out.decoder_layers = r.read_u64();
  out.encoder_kernel = r.read_u64();
  out.lookahead = r.read_u64();
  out.encoder_layers = r.read_u64();
  out.lookahead_layers = r.read_u64();
  out.filter_taps = r.read_u64();
  out.rnn_former_blocks = r.read_u64();
  out.rnn_channels = r.read_u64();
  out.rnn_freq_bins = r.read_u64();
  out.freq_hidden = r.read_u64();
  out.activation = decode_activation(r);
  decode(r, out.encoder);
  decode(r, out.rnn_former);
  decode(r, out.decoder);
}

void decode(ValueReader& r, AudioInsightConvBlockParams& out) noexcept {
  decode(r, out.conv);
  decode(r, out.norm);
}

void decode(ValueReader& r, AudioInsightCrnnParams& out) noexcept {
  out.segment_length = r.read_u64();
  out.segment_hop = r.read_u64();
  for (auto& c : out.block_channels) c = r.read_u64();
  out.conv_kernel = decode_pair(r);
  for (auto& p : out.pool_sizes) p = decode_pair(r);
  out.gru_layers = r.read_u64();
  out.gru_hidden_size = r.read_u64();
  out.head1_outputs = r.read_u64();
  out.head2_outputs = r.read_u64();
  decode(r, out.head1_config);
  decode(r, out.head2_config);
  for (auto& block : out.conv_blocks) decode(r, block);
  decode(r, out.gru);
  decode(r, out.head1);
  decode(r, out.head2);
}

void decode(ValueReader& r, ObservabilityUnetParams& out) noexcept {
  out.fft_size = r.read_u64();
  out.reserved = r.read_u64();
  out.base_channels = r.read_u64();
  out.conv_kernel = decode_pair(r);
  out.stage_count = r.read_u64();
  out.head1_outputs = r.read_u64();
  out.head2_outputs = r.read_u64();
  decode(r, out.head1_config);
  decode(r, out.head2_config);
  out.stored_size = r.read_u64();
  decode_optional_array(r, out.stages, layers::kOptionUnetEncoderStageParams);
  decode(r, out.bottleneck);
  decode(r, out.freq_proj);
  decode(r, out.head1);
  decode(r, out.head2);
}

void decode(ValueReader& r, JasperConvBlockParams& out) noexcept {
  decode(r, out.depthwise);
  decode(r, out.pointwise);
  decode(r, out.norm);
}

void decode(ValueReader& r, JasperResidualParams& out) noexcept {
  decode(r, out.conv);
  decode(r, out.norm);
}

void decode(ValueReader& r, JasperBlockParams& out) noexcept {
  out.stored_size = r.read_u64();
  decode_optional_array(r, out.conv_blocks, kOptionJasperConvBlockParams);
  decode(r, out.fc1);
  decode(r, out.fc2);
  decode_optional(r, out.residual, kOptionJasperResidualParams);
}

void decode(ValueReader& r, TitaNetParams& out) noexcept {
  out.filterbank = decode_tensor(r);
  out.stored_size = r.read_u64();
  decode_optional_array(r, out.blocks, kOptionJasperBlockParams);
  decode(r, out.tdnn_conv);
  decode(r, out.attention_norm);
  decode(r, out.attention_conv);
  decode(r, out.final_norm);
  decode(r, out.final_conv);
}

namespace {

// Decodes a payload straight into its heap allocation (the records are large) and hands it
// over only when every field decoded.
template <typename T>
ModelNetwork decode_payload(ValueReader& r, NetworkKind kind) {
  auto record = std::make_unique<T>();
  decode(r, *record);
  if (r.failed()) return {};
  return {kind, std::move(record)};
}

}  // namespace

ModelNetwork decode_model_network(ValueReader& r) {
  const std::uint32_t index = r.read_variant("ModelNetwork", kLastNetworkKind);
  if (r.failed()) return {};
  const auto kind = static_cast<NetworkKind>(index);
  switch (kind) {
    case NetworkKind::AudioInsightCrnn:
      return decode_payload<AudioInsightCrnnParams>(r, kind);
    case NetworkKind::Passthrough:
      return {kind, std::monostate{}};
    case NetworkKind::Dfn:
      return decode_payload<DeepFilterNetParams>(r, kind);
    case NetworkKind::DfnVad:
      return decode_payload<DfnVadParams>(r, kind);
    case NetworkKind::FastEnhancer:
      return decode_payload<FastEnhancerParams>(r, kind);
    case NetworkKind::ObservabilityUnet:
      return decode_payload<ObservabilityUnetParams>(r, kind);
    case NetworkKind::TitaNet:
      return decode_payload<TitaNetParams>(r, kind);
  }
  return {};
}

}  // namespace qormodel::network
