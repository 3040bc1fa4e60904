#pragma once
// The network description of a model: which architecture it uses and, for every architecture
// but Passthrough, its hyper-parameters and layer parameters (a record decoded from the
// metadata section whose weight tensors view the data region).
//
// A description has no length prefix: its end is known only by decoding it. Nothing is
// checked beyond the encoding; counts, kernel sizes, channel numbers and tensor shapes are
// taken as stored and checked by the network builders. Fields named `stored_size` (and the
// `reserved` value of the ObservabilityUnet) are read and kept; nothing in the system reads
// them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "qormodel/src/container/layer_records.h"
#include "qormodel/src/container/value_reader.h"

namespace qormodel::network {

using layers::Activation;
using layers::AttentionPoolConfig;
using layers::AttentionPoolParams;
using layers::BatchNorm2dParams;
using layers::Conv2dNormActParams;
using layers::Conv2dParams;
using layers::DfnVadConfig;
using layers::GroupedLinearParams;
using layers::GruParams;
using layers::LinearParams;
using layers::Pair;
using layers::SpeakerFusionConfig;
using layers::UnetEncoderStageParams;
using layers::UpsampleConv;
using layers::VadDecoderParams;
using zirvo::tensor::Tensor;

// Variant indices as stored in the file.
enum class NetworkKind : std::uint32_t {
  AudioInsightCrnn = 0,
  Passthrough = 1,
  Dfn = 2,
  DfnVad = 3,
  FastEnhancer = 4,
  ObservabilityUnet = 5,
  TitaNet = 6,
};

inline constexpr std::uint32_t kLastNetworkKind = 6;

// Names of the optional records read at this level.
inline constexpr std::string_view kOptionFilmFusionParams = "optional FilmFusionParams";
inline constexpr std::string_view kOptionRnnFormerBlockParams = "optional RnnFormerBlockParams";
inline constexpr std::string_view kOptionDecoderLayerParams = "optional DecoderLayerParams";
inline constexpr std::string_view kOptionJasperBlockParams = "optional JasperBlockParams";
inline constexpr std::string_view kOptionJasperConvBlockParams = "optional JasperConvBlockParams";
inline constexpr std::string_view kOptionJasperResidualParams = "optional JasperResidualParams";

// --- Dfn and DfnVad ------------------------------------------------------------------------

struct SqueezedGruParams {
  GroupedLinearParams linear_in;
  GruParams gru;
  std::optional<GroupedLinearParams> linear_out;
};

struct DfnEncoderParams {
  Conv2dNormActParams erb_conv0;
  Conv2dNormActParams erb_conv1;
  Conv2dNormActParams erb_conv2;
  Conv2dNormActParams erb_conv3;
  Conv2dNormActParams df_conv0;
  Conv2dNormActParams df_conv1;
  GroupedLinearParams df_embedding;
  SqueezedGruParams gru;
};

struct ErbDecoderParams {
  SqueezedGruParams gru;
  Conv2dNormActParams proj3;
  Conv2dNormActParams conv3;
  Conv2dNormActParams proj2;
  Conv2dNormActParams conv2;
  Conv2dNormActParams proj1;
  Conv2dNormActParams conv1;
  Conv2dNormActParams proj0;
  Conv2dNormActParams output_conv;
};

struct DfDecoderParams {
  SqueezedGruParams gru;
  Conv2dNormActParams proj;
  GroupedLinearParams output;
};

struct FilmFusionParams {
  LinearParams linear1;  // embedding D -> hidden width
  LinearParams linear2;  // hidden width -> 2 * features
};

struct DeepFilterNetParams {
  std::uint64_t fft_size = 0;
  std::uint64_t hop_size = 0;
  std::uint64_t erb_bands = 0;
  std::uint64_t df_bins = 0;
  std::uint64_t df_taps = 0;
  std::uint64_t df_lookahead = 0;
  std::uint64_t input_lookahead = 0;
  Pair input_kernel{};
  Pair conv_kernel{};
  std::uint64_t conv_channels = 0;
  bool separable = false;
  UpsampleConv upsample_conv = UpsampleConv::PixelShuffle;
  std::uint64_t gru_hidden_size = 0;
  std::uint64_t encoder_gru_layers = 0;
  std::uint64_t erb_decoder_gru_layers = 0;
  std::uint64_t df_decoder_gru_layers = 0;
  std::uint64_t linear_groups = 0;
  std::optional<Activation> erb_output_activation;  // absent: Sigmoid
  std::optional<Activation> df_output_activation;   // absent: Tanh
  std::optional<DfnVadConfig> vad;
  std::optional<SpeakerFusionConfig> speaker_fusion;
  Tensor erb_feature_matrix;  // [F, E]
  DfnEncoderParams encoder;
  ErbDecoderParams erb_decoder;
  DfDecoderParams df_decoder;
  std::optional<VadDecoderParams> vad_decoder;
  std::optional<FilmFusionParams> film_fusion;
  Tensor erb_mask_matrix;  // [E, F]
};

struct DfnVadParams {
  std::uint64_t fft_size = 0;
  std::uint64_t hop_size = 0;
  std::uint64_t erb_bands = 0;
  std::uint64_t df_bins = 0;
  std::uint64_t df_taps = 0;
  std::uint64_t df_lookahead = 0;
  std::uint64_t input_lookahead = 0;
  Pair input_kernel{};
  Pair conv_kernel{};
  std::uint64_t conv_channels = 0;
  bool separable = false;
  std::uint64_t gru_hidden_size = 0;
  std::uint64_t encoder_gru_layers = 0;
  std::uint64_t linear_groups = 0;
  DfnVadConfig vad;
  Tensor erb_feature_matrix;  // [F, E]
  DfnEncoderParams encoder;
  VadDecoderParams vad_decoder;
};

// --- FastEnhancer --------------------------------------------------------------------------

inline constexpr std::size_t kFastEnhancerSlots = 8;

struct FastEnhancerEncoderParams {
  std::uint64_t stored_size = 0;
  Conv2dNormActParams input_conv;
  std::array<std::optional<Conv2dNormActParams>, kFastEnhancerSlots> layers;
};

struct RnnFormerBlockParams {
  GruParams gru;
  LinearParams gru_proj;
  LinearParams freq_fc1;
  LinearParams freq_fc2;
  LinearParams out_proj;
};

struct RnnFormerParams {
  LinearParams freq_in;
  LinearParams freq_out;
  Conv2dNormActParams rnn_in_conv;
  Conv2dNormActParams rnn_out_conv;
  std::uint64_t stored_size = 0;
  std::array<std::optional<RnnFormerBlockParams>, kFastEnhancerSlots> blocks;
};

struct DecoderLayerParams {
  Conv2dNormActParams skip_conv;
  Conv2dNormActParams conv;
};

struct FastEnhancerDecoderParams {
  std::uint64_t stored_size = 0;
  Conv2dNormActParams final_skip_conv;
  Conv2dNormActParams output_conv;
  std::array<std::optional<DecoderLayerParams>, kFastEnhancerSlots> layers;
};

struct FastEnhancerParams {
  std::uint64_t fft_size = 0;
  std::uint64_t conv_channels = 0;
  std::uint64_t input_kernel = 0;
  std::uint64_t freq_stride = 0;
  std::uint64_t decoder_kernel = 0;
  std::uint64_t decoder_layers = 0;
  std::uint64_t encoder_kernel = 0;
  std::uint64_t lookahead = 0;
  std::uint64_t encoder_layers = 0;
  std::uint64_t lookahead_layers = 0;
  std::uint64_t filter_taps = 0;
  std::uint64_t rnn_former_blocks = 0;
  std::uint64_t rnn_channels = 0;
  std::uint64_t rnn_freq_bins = 0;
  std::uint64_t freq_hidden = 0;
  Activation activation = Activation::ReLU;
  FastEnhancerEncoderParams encoder;
  RnnFormerParams rnn_former;
  FastEnhancerDecoderParams decoder;
};

// --- Analysis networks ---------------------------------------------------------------------

struct AudioInsightConvBlockParams {
  Conv2dParams conv;
  BatchNorm2dParams norm;
};

struct AudioInsightCrnnParams {
  std::uint64_t segment_length = 0;
  std::uint64_t segment_hop = 0;
  std::array<std::uint64_t, 3> block_channels{};
  Pair conv_kernel{};
  std::array<Pair, 3> pool_sizes{};
  std::uint64_t gru_layers = 0;
  std::uint64_t gru_hidden_size = 0;
  std::uint64_t head1_outputs = 0;
  std::uint64_t head2_outputs = 0;
  AttentionPoolConfig head1_config;
  AttentionPoolConfig head2_config;
  std::array<AudioInsightConvBlockParams, 6> conv_blocks;
  GruParams gru;
  AttentionPoolParams head1;
  AttentionPoolParams head2;
};

inline constexpr std::size_t kUnetStageSlots = 3;

struct ObservabilityUnetParams {
  std::uint64_t fft_size = 0;
  std::uint64_t reserved = 0;
  std::uint64_t base_channels = 0;
  Pair conv_kernel{};
  std::uint64_t stage_count = 0;
  std::uint64_t head1_outputs = 0;
  std::uint64_t head2_outputs = 0;
  AttentionPoolConfig head1_config;
  AttentionPoolConfig head2_config;
  std::uint64_t stored_size = 0;
  std::array<std::optional<UnetEncoderStageParams>, kUnetStageSlots> stages;
  UnetEncoderStageParams bottleneck;
  LinearParams freq_proj;
  AttentionPoolParams head1;
  AttentionPoolParams head2;
};

// --- TitaNet -------------------------------------------------------------------------------

struct JasperConvBlockParams {
  LinearParams depthwise;
  LinearParams pointwise;
  BatchNorm2dParams norm;
};

struct JasperResidualParams {
  LinearParams conv;
  BatchNorm2dParams norm;
};

inline constexpr std::size_t kJasperConvBlockSlots = 3;
inline constexpr std::size_t kTitaNetBlockSlots = 5;

struct JasperBlockParams {
  std::uint64_t stored_size = 0;
  std::array<std::optional<JasperConvBlockParams>, kJasperConvBlockSlots> conv_blocks;
  LinearParams fc1;
  LinearParams fc2;
  std::optional<JasperResidualParams> residual;
};

struct TitaNetParams {
  Tensor filterbank;  // rank 3; slice 0 is the [mel bands, bins] matrix
  std::uint64_t stored_size = 0;
  std::array<std::optional<JasperBlockParams>, kTitaNetBlockSlots> blocks;
  LinearParams tdnn_conv;
  BatchNorm2dParams attention_norm;
  LinearParams attention_conv;
  BatchNorm2dParams final_norm;
  LinearParams final_conv;
};

// --- The description -----------------------------------------------------------------------

// The variant tag and, for every kind but Passthrough, its payload record in one heap
// allocation. Moving the description keeps the record where it is, so networks may keep
// references into it.
struct ModelNetwork {
  using Payload =
      std::variant<std::monostate, std::unique_ptr<AudioInsightCrnnParams>,
                   std::unique_ptr<DeepFilterNetParams>, std::unique_ptr<DfnVadParams>,
                   std::unique_ptr<FastEnhancerParams>, std::unique_ptr<ObservabilityUnetParams>,
                   std::unique_ptr<TitaNetParams>>;

  NetworkKind kind = NetworkKind::Passthrough;
  Payload payload;

  // The payload record of the given type, or null when the description holds another kind.
  template <typename T>
  const T* get() const noexcept {
    const auto* p = std::get_if<std::unique_ptr<T>>(&payload);
    return p != nullptr ? p->get() : nullptr;
  }
  const DeepFilterNetParams* dfn() const noexcept { return get<DeepFilterNetParams>(); }
  const DfnVadParams* dfn_vad() const noexcept { return get<DfnVadParams>(); }
  const FastEnhancerParams* fast_enhancer() const noexcept { return get<FastEnhancerParams>(); }
  const AudioInsightCrnnParams* audio_insight_crnn() const noexcept {
    return get<AudioInsightCrnnParams>();
  }
  const ObservabilityUnetParams* observability_unet() const noexcept {
    return get<ObservabilityUnetParams>();
  }
  const TitaNetParams* titanet() const noexcept { return get<TitaNetParams>(); }
};

// Reads the variant index and the variant's payload. On a failure the reader holds the cause
// and the result is an empty Passthrough description (everything decoded so far is released).
ModelNetwork decode_model_network(container::ValueReader& r);

// Decoders of the payload records and of the composite records inside them.
void decode(container::ValueReader& r, SqueezedGruParams& out) noexcept;
void decode(container::ValueReader& r, DfnEncoderParams& out) noexcept;
void decode(container::ValueReader& r, ErbDecoderParams& out) noexcept;
void decode(container::ValueReader& r, DfDecoderParams& out) noexcept;
void decode(container::ValueReader& r, FilmFusionParams& out) noexcept;
void decode(container::ValueReader& r, DeepFilterNetParams& out) noexcept;
void decode(container::ValueReader& r, DfnVadParams& out) noexcept;
void decode(container::ValueReader& r, FastEnhancerEncoderParams& out) noexcept;
void decode(container::ValueReader& r, RnnFormerBlockParams& out) noexcept;
void decode(container::ValueReader& r, RnnFormerParams& out) noexcept;
void decode(container::ValueReader& r, DecoderLayerParams& out) noexcept;
void decode(container::ValueReader& r, FastEnhancerDecoderParams& out) noexcept;
void decode(container::ValueReader& r, FastEnhancerParams& out) noexcept;
void decode(container::ValueReader& r, AudioInsightConvBlockParams& out) noexcept;
void decode(container::ValueReader& r, AudioInsightCrnnParams& out) noexcept;
void decode(container::ValueReader& r, ObservabilityUnetParams& out) noexcept;
void decode(container::ValueReader& r, JasperConvBlockParams& out) noexcept;
void decode(container::ValueReader& r, JasperResidualParams& out) noexcept;
void decode(container::ValueReader& r, JasperBlockParams& out) noexcept;
void decode(container::ValueReader& r, TitaNetParams& out) noexcept;

}  // namespace qormodel::network
