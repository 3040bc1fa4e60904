/*
 * Models a network description as a tree of plain records with one ModelNetwork at the root.
 * Decoding starts from a variant index, allocates the matching payload record and walks its
 * visit_fields, descending into nested records through their own lists. The order of the v calls
 * therefore decides which bytes land in which field, and many neighbours share a type, so a
 * swapped pair still compiles and decodes. Consumers fetch the payload by type through get and
 * receive null for a different architecture. Tensors only view the data region, which must outlive
 * the records.
 */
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
//
// Every record lists its fields once, in file order, in the `visit_fields` beside it; the
// layer records' lists, the visitor forms and the decoder they drive are in layer_records.h.

#include <array>
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qormodel/src/container/layer_records.h"
#include "qormodel/src/container/tensor_record.h"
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
  // These numbers are separate from metadata::ModelKind, which has its own index in the file: 0 is
  // Enhancement there and AudioInsightCrnn here. Renumbering an entry would make existing files
  // decode as another architecture.
  AudioInsightCrnn = 0,
  Passthrough = 1,
  Dfn = 2,
  DfnVad = 3,
  FastEnhancer = 4,
  ObservabilityUnet = 5,
  TitaNet = 6,
};

// Upper bound handed to read_variant, so it must equal the largest enumerator. A new kind needs
// this raised, a case in decode_model_network and an alternative in ModelNetwork::Payload; with
// the bound left at 6, index 7 would be refused.
inline constexpr std::uint32_t kLastNetworkKind = 6;

// Names of the optional records read at this level.
inline constexpr std::string_view kOptionFilmFusionParams = "optional FilmFusionParams";
// Where one of these names belongs to an array of optionals, it is passed once for the whole
// array, so the name alone identifies the record type and not the slot.
inline constexpr std::string_view kOptionRnnFormerBlockParams = "optional RnnFormerBlockParams";
inline constexpr std::string_view kOptionDecoderLayerParams = "optional DecoderLayerParams";
inline constexpr std::string_view kOptionJasperBlockParams = "optional JasperBlockParams";
inline constexpr std::string_view kOptionJasperConvBlockParams = "optional JasperConvBlockParams";
inline constexpr std::string_view kOptionJasperResidualParams = "optional JasperResidualParams";

using layers::FieldsOf;

// --- Dfn and DfnVad ------------------------------------------------------------------------

struct SqueezedGruParams {
  GroupedLinearParams linear_in;
  GruParams gru;
  // May be absent, in which case the GRU output has no projection weights; test it before use.
  std::optional<GroupedLinearParams> linear_out;
};
template <FieldsOf<SqueezedGruParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("linear_in", rec.linear_in);
  v("gru", rec.gru);
  v("linear_out", rec.linear_out, layers::kOptionGroupedLinearParams);
}

// Shared by the Dfn and DfnVad payloads, so adding, removing or reordering a field here changes
// what both kinds read from the file.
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
template <FieldsOf<DfnEncoderParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("erb_conv0", rec.erb_conv0);
  v("erb_conv1", rec.erb_conv1);
  v("erb_conv2", rec.erb_conv2);
  v("erb_conv3", rec.erb_conv3);
  v("df_conv0", rec.df_conv0);
  v("df_conv1", rec.df_conv1);
  v("df_embedding", rec.df_embedding);
  v("gru", rec.gru);
}

// The levels run downwards from 3 to 0, each proj ahead of its conv, with output_conv standing
// where a conv0 would be. All eight convolutions have the same type, so sorting them by name would
// still compile and would load weights into the wrong layers.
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
template <FieldsOf<ErbDecoderParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("gru", rec.gru);
  v("proj3", rec.proj3);
  v("conv3", rec.conv3);
  v("proj2", rec.proj2);
  v("conv2", rec.conv2);
  v("proj1", rec.proj1);
  v("conv1", rec.conv1);
  v("proj0", rec.proj0);
  v("output_conv", rec.output_conv);
}

struct DfDecoderParams {
  SqueezedGruParams gru;
  // Stored between the GRU and the output layer, and must be visited there.
  Conv2dNormActParams proj;
  GroupedLinearParams output;
};
template <FieldsOf<DfDecoderParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("gru", rec.gru);
  v("proj", rec.proj);
  v("output", rec.output);
}

// Two weight sets applied in sequence. The second produces two values per feature, so 64 features
// need a linear2 output width of 128; the hidden width has to agree between both layers, which is
// not checked here.
struct FilmFusionParams {
  LinearParams linear1;  // embedding D -> hidden width
  LinearParams linear2;  // hidden width -> 2 * features
};
template <FieldsOf<FilmFusionParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("linear1", rec.linear1);
  v("linear2", rec.linear2);
}

// Scalars come first, then the optional settings, then the weights. The scalars describe shapes
// that the weight tensors also carry, and decoding never compares the two, so code that builds a
// network has to confirm that they agree.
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
  // This setting and vad_decoder below carry separate presence tags, as do speaker_fusion and
  // film_fusion. Decoding accepts one without its counterpart, so a consumer must test each
  // optional it dereferences.
  std::optional<DfnVadConfig> vad;
  std::optional<SpeakerFusionConfig> speaker_fusion;
  // Stored ahead of the encoder, while erb_mask_matrix, whose axes are the other way round, closes
  // the record. Neither is computed from the other here.
  Tensor erb_feature_matrix;  // [F, E]
  DfnEncoderParams encoder;
  ErbDecoderParams erb_decoder;
  DfDecoderParams df_decoder;
  std::optional<VadDecoderParams> vad_decoder;
  std::optional<FilmFusionParams> film_fusion;
  Tensor erb_mask_matrix;  // [E, F]
};
template <FieldsOf<DeepFilterNetParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("fft_size", rec.fft_size);
  v("hop_size", rec.hop_size);
  v("erb_bands", rec.erb_bands);
  v("df_bins", rec.df_bins);
  v("df_taps", rec.df_taps);
  v("df_lookahead", rec.df_lookahead);
  v("input_lookahead", rec.input_lookahead);
  v("input_kernel", rec.input_kernel);
  v("conv_kernel", rec.conv_kernel);
  v("conv_channels", rec.conv_channels);
  v("separable", rec.separable);
  v("upsample_conv", rec.upsample_conv);
  v("gru_hidden_size", rec.gru_hidden_size);
  v("encoder_gru_layers", rec.encoder_gru_layers);
  v("erb_decoder_gru_layers", rec.erb_decoder_gru_layers);
  v("df_decoder_gru_layers", rec.df_decoder_gru_layers);
  v("linear_groups", rec.linear_groups);
  // Both activations pass the same name, so a bad tag in either one is reported under identical
  // wording.
  v("erb_output_activation", rec.erb_output_activation, layers::kOptionActivation);
  v("df_output_activation", rec.df_output_activation, layers::kOptionActivation);
  v("vad", rec.vad, layers::kOptionDfnVadConfig);
  v("speaker_fusion", rec.speaker_fusion, layers::kOptionSpeakerFusionConfig);
  v("erb_feature_matrix", rec.erb_feature_matrix);
  v("encoder", rec.encoder);
  v("erb_decoder", rec.erb_decoder);
  v("df_decoder", rec.df_decoder);
  // The remaining optionals sit between the decoders and the mask matrix. An absent one
  // contributes no record bytes, so the position of the mask matrix varies from file to file.
  v("vad_decoder", rec.vad_decoder, layers::kOptionVadDecoderParams);
  v("film_fusion", rec.film_fusion, kOptionFilmFusionParams);
  v("erb_mask_matrix", rec.erb_mask_matrix);
}

// Starts like DeepFilterNetParams but is not a prefix of it: upsample_conv is missing after
// separable, and the ERB and DF decoder layer counts are missing after encoder_gru_layers. A
// scalar added to one record must not be copied into the other unless the file format has it in
// both.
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
  // Required here, unlike the optional of the same name in DeepFilterNetParams, so it is visited
  // without an option name. The same holds for vad_decoder; making either optional would expect a
  // tag that the file lacks.
  DfnVadConfig vad;
  Tensor erb_feature_matrix;  // [F, E]
  DfnEncoderParams encoder;
  VadDecoderParams vad_decoder;
};
template <FieldsOf<DfnVadParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("fft_size", rec.fft_size);
  v("hop_size", rec.hop_size);
  v("erb_bands", rec.erb_bands);
  v("df_bins", rec.df_bins);
  v("df_taps", rec.df_taps);
  v("df_lookahead", rec.df_lookahead);
  v("input_lookahead", rec.input_lookahead);
  v("input_kernel", rec.input_kernel);
  v("conv_kernel", rec.conv_kernel);
  v("conv_channels", rec.conv_channels);
  v("separable", rec.separable);
  v("gru_hidden_size", rec.gru_hidden_size);
  v("encoder_gru_layers", rec.encoder_gru_layers);
  v("linear_groups", rec.linear_groups);
  v("vad", rec.vad);
  v("erb_feature_matrix", rec.erb_feature_matrix);
  v("encoder", rec.encoder);
  v("vad_decoder", rec.vad_decoder);
}

// --- FastEnhancer --------------------------------------------------------------------------

inline constexpr std::size_t kFastEnhancerSlots = 8;

// The slot array has a fixed length of eight, and unused slots are empty optionals. With
// encoder_layers at 3, a consumer should expect three filled slots, but nothing here enforces it.
// The decoder layers and the RNN blocks follow the same scheme.
struct FastEnhancerEncoderParams {
  std::uint64_t stored_size = 0;
  Conv2dNormActParams input_conv;
  std::array<std::optional<Conv2dNormActParams>, kFastEnhancerSlots> layers;
};
template <FieldsOf<FastEnhancerEncoderParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  // Not used as a length for layers, yet it has to be visited, or input_conv would start decoding
  // from its bytes.
  v("stored_size", rec.stored_size);
  v("input_conv", rec.input_conv);
  v("layers", rec.layers, layers::kOptionConv2dNormActParams);
}

// Four of the five members are LinearParams, so only the order in visit_fields keeps their weights
// apart.
struct RnnFormerBlockParams {
  GruParams gru;
  LinearParams gru_proj;
  LinearParams freq_fc1;
  LinearParams freq_fc2;
  LinearParams out_proj;
};
template <FieldsOf<RnnFormerBlockParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("gru", rec.gru);
  v("gru_proj", rec.gru_proj);
  v("freq_fc1", rec.freq_fc1);
  v("freq_fc2", rec.freq_fc2);
  v("out_proj", rec.out_proj);
}

struct RnnFormerParams {
  LinearParams freq_in;
  LinearParams freq_out;
  Conv2dNormActParams rnn_in_conv;
  Conv2dNormActParams rnn_out_conv;
  // Sits directly before the blocks here, whereas the encoder and decoder records begin with
  // theirs.
  std::uint64_t stored_size = 0;
  std::array<std::optional<RnnFormerBlockParams>, kFastEnhancerSlots> blocks;
};
template <FieldsOf<RnnFormerParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("freq_in", rec.freq_in);
  v("freq_out", rec.freq_out);
  v("rnn_in_conv", rec.rnn_in_conv);
  v("rnn_out_conv", rec.rnn_out_conv);
  v("stored_size", rec.stored_size);
  v("blocks", rec.blocks, kOptionRnnFormerBlockParams);
}

// One decoder layer needs both convolutions; they share a single presence tag in the enclosing
// array, so a layer is either complete or absent.
struct DecoderLayerParams {
  Conv2dNormActParams skip_conv;
  Conv2dNormActParams conv;
};
template <FieldsOf<DecoderLayerParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("skip_conv", rec.skip_conv);
  v("conv", rec.conv);
}

struct FastEnhancerDecoderParams {
  std::uint64_t stored_size = 0;
  // These two convolutions exist once per decoder and are stored ahead of the layer slots, not
  // after them as their names might suggest.
  Conv2dNormActParams final_skip_conv;
  Conv2dNormActParams output_conv;
  std::array<std::optional<DecoderLayerParams>, kFastEnhancerSlots> layers;
};
template <FieldsOf<FastEnhancerDecoderParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("stored_size", rec.stored_size);
  v("final_skip_conv", rec.final_skip_conv);
  v("output_conv", rec.output_conv);
  v("layers", rec.layers, kOptionDecoderLayerParams);
}

// The fifteen integers follow file order and are not grouped by purpose: decoder values precede
// the encoder ones, and lookahead falls between encoder_kernel and encoder_layers. Because all
// share one type, tidying the order in visit_fields would corrupt the settings without any decode
// error. There is no hop size in this record, unlike in the Dfn ones.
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
  // A mandatory field, so the initializer only matters until decoding; the Dfn activations, by
  // contrast, may be left out of the file.
  Activation activation = Activation::ReLU;
  FastEnhancerEncoderParams encoder;
  RnnFormerParams rnn_former;
  FastEnhancerDecoderParams decoder;
};
template <FieldsOf<FastEnhancerParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("fft_size", rec.fft_size);
  v("conv_channels", rec.conv_channels);
  v("input_kernel", rec.input_kernel);
  v("freq_stride", rec.freq_stride);
  v("decoder_kernel", rec.decoder_kernel);
  v("decoder_layers", rec.decoder_layers);
  v("encoder_kernel", rec.encoder_kernel);
  v("lookahead", rec.lookahead);
  v("encoder_layers", rec.encoder_layers);
  v("lookahead_layers", rec.lookahead_layers);
  v("filter_taps", rec.filter_taps);
  v("rnn_former_blocks", rec.rnn_former_blocks);
  v("rnn_channels", rec.rnn_channels);
  v("rnn_freq_bins", rec.rnn_freq_bins);
  v("freq_hidden", rec.freq_hidden);
  v("activation", rec.activation);
  v("encoder", rec.encoder);
  v("rnn_former", rec.rnn_former);
  v("decoder", rec.decoder);
}

// --- Analysis networks ---------------------------------------------------------------------

struct AudioInsightConvBlockParams {
  // Weights of one convolution and the batch normalization stored after it.
  Conv2dParams conv;
  BatchNorm2dParams norm;
};
template <FieldsOf<AudioInsightConvBlockParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("conv", rec.conv);
  v("norm", rec.norm);
}

struct AudioInsightCrnnParams {
  std::uint64_t segment_length = 0;
  std::uint64_t segment_hop = 0;
  // Three channel counts and three pool sizes face six conv_blocks below, so an index into one
  // array is not an index into the other.
  std::array<std::uint64_t, 3> block_channels{};
  Pair conv_kernel{};
  std::array<Pair, 3> pool_sizes{};
  std::uint64_t gru_layers = 0;
  std::uint64_t gru_hidden_size = 0;
  std::uint64_t head1_outputs = 0;
  std::uint64_t head2_outputs = 0;
  // Both head configurations are read long before the matching weights in head1 and head2. Keep
  // the pairs together when building: head1_config with head1, head2_config with head2.
  AttentionPoolConfig head1_config;
  AttentionPoolConfig head2_config;
  // The elements are not optional, so all six blocks must be in the file; there is no empty slot
  // to test for.
  std::array<AudioInsightConvBlockParams, 6> conv_blocks;
  GruParams gru;
  AttentionPoolParams head1;
  AttentionPoolParams head2;
};
template <FieldsOf<AudioInsightCrnnParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("segment_length", rec.segment_length);
  v("segment_hop", rec.segment_hop);
  v("block_channels", rec.block_channels);
  v("conv_kernel", rec.conv_kernel);
  v("pool_sizes", rec.pool_sizes);
  v("gru_layers", rec.gru_layers);
  v("gru_hidden_size", rec.gru_hidden_size);
  v("head1_outputs", rec.head1_outputs);
  v("head2_outputs", rec.head2_outputs);
  v("head1_config", rec.head1_config);
  v("head2_config", rec.head2_config);
  v("conv_blocks", rec.conv_blocks);
  v("gru", rec.gru);
  v("head1", rec.head1);
  v("head2", rec.head2);
}

inline constexpr std::size_t kUnetStageSlots = 3;

// A stage_count above the three slots cannot be satisfied by this record, and decoding does not
// reject such a value. Check it against kUnetStageSlots before indexing stages.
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
  // Has the same type as a stage but lives outside the array and is required, so it is present
  // even when every stage slot is empty.
  UnetEncoderStageParams bottleneck;
  LinearParams freq_proj;
  AttentionPoolParams head1;
  AttentionPoolParams head2;
};
template <FieldsOf<ObservabilityUnetParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("fft_size", rec.fft_size);
  // Visited although unused, since leaving it out would make base_channels take its bytes and
  // shift each later field.
  v("reserved", rec.reserved);
  v("base_channels", rec.base_channels);
  v("conv_kernel", rec.conv_kernel);
  v("stage_count", rec.stage_count);
  v("head1_outputs", rec.head1_outputs);
  v("head2_outputs", rec.head2_outputs);
  v("head1_config", rec.head1_config);
  v("head2_config", rec.head2_config);
  v("stored_size", rec.stored_size);
  v("stages", rec.stages, layers::kOptionUnetEncoderStageParams);
  v("bottleneck", rec.bottleneck);
  v("freq_proj", rec.freq_proj);
  v("head1", rec.head1);
  v("head2", rec.head2);
}

// --- TitaNet -------------------------------------------------------------------------------

struct JasperConvBlockParams {
  // Both convolutions are held as LinearParams, as are the other convolution weights of this
  // architecture, and not as the Conv2d records used by the networks above.
  LinearParams depthwise;
  LinearParams pointwise;
  BatchNorm2dParams norm;
};
template <FieldsOf<JasperConvBlockParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("depthwise", rec.depthwise);
  v("pointwise", rec.pointwise);
  v("norm", rec.norm);
}

struct JasperResidualParams {
  LinearParams conv;
  BatchNorm2dParams norm;
};
template <FieldsOf<JasperResidualParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("conv", rec.conv);
  v("norm", rec.norm);
}

// Together these two limits allow at most 5 * 3 = 15 convolution blocks in a TitaNet description.
inline constexpr std::size_t kJasperConvBlockSlots = 3;
inline constexpr std::size_t kTitaNetBlockSlots = 5;

// Optionals nest here: the block itself is a slot in TitaNetParams, and inside it each convolution
// slot and the residual can be missing too. An absent block brings none of its inner fields,
// stored_size included.
struct JasperBlockParams {
  std::uint64_t stored_size = 0;
  std::array<std::optional<JasperConvBlockParams>, kJasperConvBlockSlots> conv_blocks;
  LinearParams fc1;
  LinearParams fc2;
  // Empty when the block has no residual weights; consumers must handle that case separately from
  // an absent block.
  std::optional<JasperResidualParams> residual;
};
template <FieldsOf<JasperBlockParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("stored_size", rec.stored_size);
  v("conv_blocks", rec.conv_blocks, kOptionJasperConvBlockParams);
  v("fc1", rec.fc1);
  v("fc2", rec.fc2);
  v("residual", rec.residual, kOptionJasperResidualParams);
}

// Apart from stored_size, this record has no scalar settings, so layer widths and the number of
// active blocks have to come from the tensors and the filled slots.
struct TitaNetParams {
  Tensor filterbank;  // rank 3; slice 0 is the [mel bands, bins] matrix
  std::uint64_t stored_size = 0;
  std::array<std::optional<JasperBlockParams>, kTitaNetBlockSlots> blocks;
  LinearParams tdnn_conv;
  // The normalization weights are stored before the convolution in both the attention and the
  // final pair, the reverse of JasperConvBlockParams.
  BatchNorm2dParams attention_norm;
  LinearParams attention_conv;
  BatchNorm2dParams final_norm;
  LinearParams final_conv;
};
template <FieldsOf<TitaNetParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("filterbank", rec.filterbank);
  v("stored_size", rec.stored_size);
  v("blocks", rec.blocks, kOptionJasperBlockParams);
  v("tdnn_conv", rec.tdnn_conv);
  v("attention_norm", rec.attention_norm);
  v("attention_conv", rec.attention_conv);
  v("final_norm", rec.final_norm);
  v("final_conv", rec.final_conv);
}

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

  // Must agree with payload, which nothing in this struct enforces. Do not derive it from
  // payload.index(): Passthrough is kind 1 but alternative 0, and AudioInsightCrnn is kind 0 but
  // alternative 1.
  NetworkKind kind = NetworkKind::Passthrough;
  // The unique_ptr alternatives make the description movable but not copyable. After a move the
  // source keeps its kind and its alternative, but the pointer inside is null.
  Payload payload;

  // The payload record of the given type, or null when the description holds another kind.
  template <typename T>
  const T* get() const noexcept {
    // The lookup goes by type and ignores kind. It works because each record type occurs once in
    // Payload; asking for a type outside that list does not compile.
    const auto* p = std::get_if<std::unique_ptr<T>>(&payload);
    // The pointer is borrowed: it stays valid while some description owns the record, and dangles
    // once that owner is destroyed or given another payload.
    return p != nullptr ? p->get() : nullptr;
  }
  // Each shorthand below doubles as a test for its architecture, since a null result means the
  // payload is of another type. A Passthrough description returns null from all of them.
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

// The decoder of every record that lists its fields (layer_records.h).
using layers::decode;
using layers::HasFields;
using layers::ListsEveryField;

}  // namespace qormodel::network
