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
// network.
//
// Every record lists its fields once, in file order, in a `visit_fields` (the layer records'
// below, the network records' beside their definitions): `decode` reads them in that order
// and the tests flatten them by those names. A visitor is called as v("name", field) for a
// plain field and v("name", field, "optional <Record>") for an optional field or a fixed array
// of optional slots (the name is what a bad tag byte's failure carries). Plain fields may be
// uint64_t, uint32_t, bool, float, Duration, Tensor, Activation, UpsampleConv, a value whose
// kind gives a `read_value` of its own, a fixed array of those, or another record that lists
// its fields. On a failure the reader keeps the first cause and the record's
// content no longer matters (the whole description is dropped).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qormodel/src/container/tensor_record.h"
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

// --- Decoders of single values ---------------------------------------------------------------

Activation decode_activation(ValueReader& r) noexcept;
UpsampleConv decode_upsample_conv(ValueReader& r) noexcept;

// --- The layer records' fields, in file order -----------------------------------------------

// `visit_fields` of a record takes the record const or not: R is the record, maybe const.
template <class R, class Record>
concept FieldsOf = std::same_as<std::remove_const_t<R>, Record>;

template <FieldsOf<LinearParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("weight", rec.weight);
  v("bias", rec.bias, kOptionTensor);
}

template <FieldsOf<BatchNorm2dParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("weight", rec.weight);
  v("bias", rec.bias);
  v("running_mean", rec.running_mean);
  v("running_var", rec.running_var);
}

template <FieldsOf<Conv2dNormActParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("conv", rec.conv);
  v("pointwise", rec.pointwise, kOptionConv2dParams);
  v("norm", rec.norm, kOptionBatchNorm2dParams);
}

template <FieldsOf<GroupedLinearParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("stored_size", rec.stored_size);
  v("groups", rec.groups, kOptionLinearParams);
}

template <FieldsOf<GruLayerParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("weight_ih", rec.weight_ih);
  v("weight_hh", rec.weight_hh);
  v("bias_ih", rec.bias_ih, kOptionTensor);
  v("bias_hh", rec.bias_hh, kOptionTensor);
}

template <FieldsOf<GruParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("stored_size", rec.stored_size);
  v("layers", rec.layers, kOptionGruLayerParams);
}

template <FieldsOf<DfnVadConfig> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("first_value", rec.first_value);
  v("channels", rec.channels);
  v("kernel", rec.kernel);
  v("extra_layers", rec.extra_layers);
  v("lookahead", rec.lookahead);
}

template <FieldsOf<SpeakerFusionConfig> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("features", rec.features);
  v("embedding_size", rec.embedding_size);
  v("hidden_size", rec.hidden_size, kOptionU64);
}

template <FieldsOf<VadDecoderParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("input_conv", rec.input_conv);
  v("linear1", rec.linear1);
  v("linear2", rec.linear2);
  v("stored_size", rec.stored_size);
  v("extra_convs", rec.extra_convs, kOptionConv2dNormActParams);
}

template <FieldsOf<AttentionPoolConfig> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("hidden_sizes", rec.hidden_sizes, kOptionU64);
  v("hidden_activation", rec.hidden_activation);
  v("output_activation", rec.output_activation);
  v("temperature", rec.temperature);
}

template <FieldsOf<AttentionPoolParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("norm_weight", rec.norm_weight, kOptionTensor);
  v("norm_bias", rec.norm_bias, kOptionTensor);
  v("attention", rec.attention);
  v("stored_size", rec.stored_size);
  v("hidden", rec.hidden, kOptionLinearParams);
  v("output", rec.output);
}

template <FieldsOf<UnetEncoderStageParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("conv1", rec.conv1);
  v("bn1", rec.bn1);
  v("conv2", rec.conv2);
  v("bn2", rec.bn2);
}

// --- Records that list their fields ---------------------------------------------------------

// A visitor that accepts every field, to ask whether a record lists its fields.
struct AnyFieldVisitor {
  template <class... Args>
  constexpr void operator()(Args&&...) const noexcept {}
};

template <class T>
concept HasFields = requires(T& record) {
  visit_fields(record, AnyFieldVisitor{});
};

// Calls `v` on every field of `record` (a layer record or a network record, found wherever it
// is defined).
template <HasFields R, class V>
constexpr void visit_record(R& record, V&& v) {
  visit_fields(record, std::forward<V>(v));
}

namespace detail {

// Stands for a value of any field type, to count a record's fields by its braces.
struct AnyField {
  template <class T>
  operator T() const;  // named in unevaluated operands only
};

template <class Record, std::size_t... I>
constexpr bool braces_take(std::index_sequence<I...>) {
  return requires { Record{(void(I), AnyField{})...}; };
}

// The fields the record declares: the most initialisers its braces take, one per field (each
// initialiser converts to its field's type, so none is spread over the parts of a member).
template <class Record, std::size_t N = 0>
constexpr std::size_t declared_fields() {
  if constexpr (braces_take<Record>(std::make_index_sequence<N + 1>{})) {
    return declared_fields<Record, N + 1>();
  } else {
    return N;
  }
}

// The fields the record's `visit_fields` lists, counted at compile time. The record is never
// constructed: listing a field only names it.
template <class Record>
consteval std::size_t listed_fields() {
  union Slot {
    char none;
    Record record;
    constexpr Slot() : none() {}
    constexpr ~Slot() {}
  } slot;
  std::size_t count = 0;
  visit_fields(slot.record, [&count](auto&&...) { ++count; });
  return count;
}

}  // namespace detail

// A record whose `visit_fields` lists every field it declares. A field added to the record
// but not to its `visit_fields` fails this (and with it the record's decoder); one added to
// `visit_fields` only names no member and does not compile either. clang does not evaluate
// listed_fields() (it takes a union holding a record that is no literal type for one that is
// never usable in a constant expression), so only the g++ builds, every tree but the fuzz
// targets', count the fields.
#if defined(__clang__)
template <class T>
concept ListsEveryField = HasFields<T>;
#else
template <class T>
concept ListsEveryField = HasFields<T> &&
    (detail::declared_fields<T>() == detail::listed_fields<T>());
#endif

// Decodes a record that lists its fields, reading them in the order of its `visit_fields`. On
// a failure the reader holds the cause and the record's content no longer matters.
template <HasFields Record>
void decode(ValueReader& r, Record& out) noexcept;

namespace detail {

// Reads one field of each kind a record may hold.
struct FieldDecoder {
  ValueReader& r;

  template <class T>
  void operator()(std::string_view, T& field) noexcept {
    read(field);
  }
  template <class T>
  void operator()(std::string_view, std::optional<T>& field, std::string_view name) noexcept {
    read_optional(field, name);
  }
  template <class T, std::size_t N>
  void operator()(std::string_view, std::array<std::optional<T>, N>& slots,
                  std::string_view name) noexcept {
    // Every slot has its own tag byte; an absent slot does not end the array.
    for (auto& slot : slots) read_optional(slot, name);
  }

  template <class T>
  void read_optional(std::optional<T>& field, std::string_view name) noexcept {
    field.reset();
    if (!r.read_option_tag(name)) return;
    read(field.emplace());
    if (r.failed()) field.reset();
  }
  void read(std::uint64_t& value) noexcept { value = r.read_u64(); }
  void read(bool& value) noexcept { value = r.read_bool(); }
  void read(std::uint32_t& value) noexcept { value = r.read_u32(); }
  void read(float& value) noexcept { value = r.read_f32(); }
  void read(container::Duration& value) noexcept { value = r.read_duration(); }
  void read(Tensor& tensor) noexcept { tensor = container::decode_tensor(r); }
  void read(Activation& value) noexcept { value = decode_activation(r); }
  void read(UpsampleConv& value) noexcept { value = decode_upsample_conv(r); }
  template <class T, std::size_t N>
  void read(std::array<T, N>& values) noexcept {
    for (auto& value : values) read(value);
  }
  template <HasFields T>
  void read(T& record) noexcept {
    decode(r, record);
  }
  // A value of a kind defined beside its record, which gives its own `read_value`.
  template <class T>
  requires requires(ValueReader& reader, T& value) { read_value(reader, value); }
  void read(T& value) noexcept { read_value(r, value); }
};

}  // namespace detail

template <HasFields Record>
void decode(ValueReader& r, Record& out) noexcept {
  static_assert(ListsEveryField<Record>, "visit_fields must list every field of the record");
  visit_fields(out, detail::FieldDecoder{r});
}

// An optional record: a tag byte (a byte other than 0 or 1 fails naming `type`), then the
// record when present. `out` is left absent on a failure.
template <HasFields T>
void decode_optional(ValueReader& r, std::optional<T>& out, std::string_view type) noexcept {
  detail::FieldDecoder{r}.read_optional(out, type);
}

}  // namespace qormodel::layers
