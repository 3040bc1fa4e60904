/*
 * Breaks a network description down into leaf calls by overload resolution on the type of each
 * value. walk_description starts at the kind and the payload; record overloads extend the path by
 * a member name and call back into the same operator, while wrappers such as optionals, arrays and
 * owning pointers are peeled off on the way. What no overload recognises reaches the visitor, so a
 * new record type without an overload here ends up as a leaf call that a visitor like the
 * Flattener cannot compile. The walk keeps no results itself; they collect in the visitor.
 */
#pragma once
// Every field of a network description, visited in file order with its path
// ("network.params.encoder.erb_conv0.conv.weight"). The records' fields are listed here once;
// the flat views compared with the writer's manifest and the fuzz target's tensor check are
// leaf visitors over this walk.
//
// A leaf visitor provides `leaf(path, value)` for std::uint64_t, bool, float, Activation,
// UpsampleConv and Tensor values, and `absent(path)` for an absent optional value or the
// payload of a Passthrough description.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "qormodel/src/container/network.h"

namespace qormodel_testing {

template <typename Leaf>
struct DescriptionWalk {
  // Held by reference, so what the visitor gathers is still there for the caller after the walk;
  // the visitor must outlive it.
  Leaf& visitor;

  // Leaves: every type without an overload of its own below.
  template <typename T>
  void operator()(const std::string& p, const T& v) {
    // Chosen last: a non-template overload wins on an exact match, and the optional, array and
    // pointer templates win by being more specialised.
    visitor.leaf(p, v);
  }
  template <typename T>
  void operator()(const std::string& p, const std::optional<T>& v) {
    // A present value keeps the path of the optional itself, so presence adds no path component.
    // An absent one is still reported, which makes a wrongly missing value visible in a
    // comparison.
    if (v) {
      (*this)(p, *v);
    } else {
      visitor.absent(p);
    }
  }
  template <typename T, std::size_t N>
  void operator()(const std::string& p, const std::array<T, N>& a) {
    // Visits all N slots, not just the occupied ones, so the index in a path is the storage slot.
    // With slots 0 and 2 of groups present, the visitor gets groups[0].weight, then groups[1] as
    // absent, then groups[2].weight.
    for (std::size_t i = 0; i < N; ++i) (*this)(p + "[" + std::to_string(i) + "]", a[i]);
  }
  // The pointer must own a record, as it is dereferenced directly. Ownership leaves no trace in
  // the path.
  template <typename T>
  void operator()(const std::string& p, const std::unique_ptr<T>& r) {
    (*this)(p, *r);
  }
  void operator()(const std::string& p, std::monostate) { visitor.absent(p); }

// Relies on the parameter names p and r in the enclosing overload. QOR_FIELD(weight) at path
// "a.conv" visits r.weight as "a.conv.weight", so renaming a struct member also renames its path,
// and the manifest key must follow.
#define QOR_FIELD(name) (*this)(p + "." #name, r.name)
  void operator()(const std::string& p, const qormodel::layers::LinearParams& r) {
    QOR_FIELD(weight);
    QOR_FIELD(bias);
  }
  void operator()(const std::string& p, const qormodel::layers::BatchNorm2dParams& r) {
    QOR_FIELD(weight);
    QOR_FIELD(bias);
    QOR_FIELD(running_mean);
    QOR_FIELD(running_var);
  }
  void operator()(const std::string& p, const qormodel::layers::Conv2dNormActParams& r) {
    QOR_FIELD(conv);
    QOR_FIELD(pointwise);
    QOR_FIELD(norm);
  }
  // stored_size is visited as a plain value and never bounds the walk over groups; a stored 5 with
  // only two occupied slots is reported just so.
  void operator()(const std::string& p, const qormodel::layers::GroupedLinearParams& r) {
    QOR_FIELD(stored_size);
    QOR_FIELD(groups);
  }
  void operator()(const std::string& p, const qormodel::layers::GruLayerParams& r) {
    QOR_FIELD(weight_ih);
    QOR_FIELD(weight_hh);
    QOR_FIELD(bias_ih);
    QOR_FIELD(bias_hh);
  }
  void operator()(const std::string& p, const qormodel::layers::GruParams& r) {
    QOR_FIELD(stored_size);
    QOR_FIELD(layers);
  }
  void operator()(const std::string& p, const qormodel::layers::DfnVadConfig& r) {
    QOR_FIELD(first_value);
    QOR_FIELD(channels);
    QOR_FIELD(kernel);
    QOR_FIELD(extra_layers);
    QOR_FIELD(lookahead);
  }
  // hidden_size may be absent, and then the visitor gets an absent call at its path instead of a
  // number.
  void operator()(const std::string& p, const qormodel::layers::SpeakerFusionConfig& r) {
    QOR_FIELD(features);
    QOR_FIELD(embedding_size);
    QOR_FIELD(hidden_size);
  }
  void operator()(const std::string& p, const qormodel::layers::VadDecoderParams& r) {
    QOR_FIELD(input_conv);
    QOR_FIELD(linear1);
    QOR_FIELD(linear2);
    QOR_FIELD(stored_size);
    QOR_FIELD(extra_convs);
  }
  void operator()(const std::string& p, const qormodel::layers::AttentionPoolConfig& r) {
    QOR_FIELD(hidden_sizes);
    QOR_FIELD(hidden_activation);
    QOR_FIELD(output_activation);
    QOR_FIELD(temperature);
  }
  // The norm's two tensors are direct members here, giving paths such as ".norm_weight", unlike
  // records that nest a norm and give ".norm.weight".
  void operator()(const std::string& p, const qormodel::layers::AttentionPoolParams& r) {
    QOR_FIELD(norm_weight);
    QOR_FIELD(norm_bias);
    QOR_FIELD(attention);
    QOR_FIELD(stored_size);
    QOR_FIELD(hidden);
    QOR_FIELD(output);
  }
  void operator()(const std::string& p, const qormodel::layers::UnetEncoderStageParams& r) {
    QOR_FIELD(conv1);
    QOR_FIELD(bn1);
    QOR_FIELD(conv2);
    QOR_FIELD(bn2);
  }
  void operator()(const std::string& p, const qormodel::network::SqueezedGruParams& r) {
    QOR_FIELD(linear_in);
    QOR_FIELD(gru);
    QOR_FIELD(linear_out);
  }
  void operator()(const std::string& p, const qormodel::network::DfnEncoderParams& r) {
    QOR_FIELD(erb_conv0);
    QOR_FIELD(erb_conv1);
    QOR_FIELD(erb_conv2);
    QOR_FIELD(erb_conv3);
    QOR_FIELD(df_conv0);
    QOR_FIELD(df_conv1);
    QOR_FIELD(df_embedding);
    QOR_FIELD(gru);
  }
  // The numbered members run downwards from 3 to 0, with each proj before its conv. A sorted map
  // of paths would not reveal a change in this order, so keep it by hand.
  void operator()(const std::string& p, const qormodel::network::ErbDecoderParams& r) {
    QOR_FIELD(gru);
    QOR_FIELD(proj3);
    QOR_FIELD(conv3);
    QOR_FIELD(proj2);
    QOR_FIELD(conv2);
    QOR_FIELD(proj1);
    QOR_FIELD(conv1);
    QOR_FIELD(proj0);
    QOR_FIELD(output_conv);
  }
  void operator()(const std::string& p, const qormodel::network::DfDecoderParams& r) {
    QOR_FIELD(gru);
    QOR_FIELD(proj);
    QOR_FIELD(output);
  }
  void operator()(const std::string& p, const qormodel::network::FilmFusionParams& r) {
    QOR_FIELD(linear1);
    QOR_FIELD(linear2);
  }
  // Settings come first and tensors after them. The two matrices are apart: erb_feature_matrix
  // precedes the encoder, while erb_mask_matrix closes the record.
  void operator()(const std::string& p, const qormodel::network::DeepFilterNetParams& r) {
    QOR_FIELD(fft_size);
    QOR_FIELD(hop_size);
    QOR_FIELD(erb_bands);
    QOR_FIELD(df_bins);
    QOR_FIELD(df_taps);
    QOR_FIELD(df_lookahead);
    QOR_FIELD(input_lookahead);
    QOR_FIELD(input_kernel);
    QOR_FIELD(conv_kernel);
    QOR_FIELD(conv_channels);
    QOR_FIELD(separable);
    QOR_FIELD(upsample_conv);
    QOR_FIELD(gru_hidden_size);
    QOR_FIELD(encoder_gru_layers);
    QOR_FIELD(erb_decoder_gru_layers);
    QOR_FIELD(df_decoder_gru_layers);
    QOR_FIELD(linear_groups);
    QOR_FIELD(erb_output_activation);
    QOR_FIELD(df_output_activation);
    QOR_FIELD(vad);
    QOR_FIELD(speaker_fusion);
    QOR_FIELD(erb_feature_matrix);
    QOR_FIELD(encoder);
    QOR_FIELD(erb_decoder);
    QOR_FIELD(df_decoder);
    QOR_FIELD(vad_decoder);
    QOR_FIELD(film_fusion);
    QOR_FIELD(erb_mask_matrix);
  }
  // These fields are a subset of those of DeepFilterNetParams in the same relative order, without
  // the ERB and DF decoders and their settings, upsampling, speaker fusion, FiLM and the mask
  // matrix. The lists are separate, so a field added to both structs needs an entry in both
  // overloads.
  void operator()(const std::string& p, const qormodel::network::DfnVadParams& r) {
    QOR_FIELD(fft_size);
    QOR_FIELD(hop_size);
    QOR_FIELD(erb_bands);
    QOR_FIELD(df_bins);
    QOR_FIELD(df_taps);
    QOR_FIELD(df_lookahead);
    QOR_FIELD(input_lookahead);
    QOR_FIELD(input_kernel);
    QOR_FIELD(conv_kernel);
    QOR_FIELD(conv_channels);
    QOR_FIELD(separable);
    QOR_FIELD(gru_hidden_size);
    QOR_FIELD(encoder_gru_layers);
    QOR_FIELD(linear_groups);
    QOR_FIELD(vad);
    QOR_FIELD(erb_feature_matrix);
    QOR_FIELD(encoder);
    QOR_FIELD(vad_decoder);
  }
  void operator()(const std::string& p, const qormodel::network::FastEnhancerEncoderParams& r) {
    QOR_FIELD(stored_size);
    QOR_FIELD(input_conv);
    QOR_FIELD(layers);
  }
  void operator()(const std::string& p, const qormodel::network::RnnFormerBlockParams& r) {
    QOR_FIELD(gru);
    QOR_FIELD(gru_proj);
    QOR_FIELD(freq_fc1);
    QOR_FIELD(freq_fc2);
    QOR_FIELD(out_proj);
  }
  // stored_size sits after the four fixed members and directly before blocks, whereas the encoder
  // and decoder records of the same network begin with it.
  void operator()(const std::string& p, const qormodel::network::RnnFormerParams& r) {
    QOR_FIELD(freq_in);
    QOR_FIELD(freq_out);
    QOR_FIELD(rnn_in_conv);
    QOR_FIELD(rnn_out_conv);
    QOR_FIELD(stored_size);
    QOR_FIELD(blocks);
  }
  void operator()(const std::string& p, const qormodel::network::DecoderLayerParams& r) {
    QOR_FIELD(skip_conv);
    QOR_FIELD(conv);
  }
  void operator()(const std::string& p, const qormodel::network::FastEnhancerDecoderParams& r) {
    QOR_FIELD(stored_size);
    QOR_FIELD(final_skip_conv);
    QOR_FIELD(output_conv);
    QOR_FIELD(layers);
  }
  // The first fifteen members are the integers that the byte-level test fills with 1 to 15, so
  // freq_stride is 4 and freq_hidden is 15; activation follows them.
  void operator()(const std::string& p, const qormodel::network::FastEnhancerParams& r) {
    QOR_FIELD(fft_size);
    QOR_FIELD(conv_channels);
    QOR_FIELD(input_kernel);
    QOR_FIELD(freq_stride);
    QOR_FIELD(decoder_kernel);
    QOR_FIELD(decoder_layers);
    QOR_FIELD(encoder_kernel);
    QOR_FIELD(lookahead);
    QOR_FIELD(encoder_layers);
    QOR_FIELD(lookahead_layers);
    QOR_FIELD(filter_taps);
    QOR_FIELD(rnn_former_blocks);
    QOR_FIELD(rnn_channels);
    QOR_FIELD(rnn_freq_bins);
    QOR_FIELD(freq_hidden);
    QOR_FIELD(activation);
    QOR_FIELD(encoder);
    QOR_FIELD(rnn_former);
    QOR_FIELD(decoder);
  }
  void operator()(const std::string& p, const qormodel::network::AudioInsightConvBlockParams& r) {
    QOR_FIELD(conv);
    QOR_FIELD(norm);
  }
  void operator()(const std::string& p, const qormodel::network::AudioInsightCrnnParams& r) {
    QOR_FIELD(segment_length);
    QOR_FIELD(segment_hop);
    QOR_FIELD(block_channels);
    QOR_FIELD(conv_kernel);
    QOR_FIELD(pool_sizes);
    QOR_FIELD(gru_layers);
    QOR_FIELD(gru_hidden_size);
    QOR_FIELD(head1_outputs);
    QOR_FIELD(head2_outputs);
    QOR_FIELD(head1_config);
    QOR_FIELD(head2_config);
    QOR_FIELD(conv_blocks);
    QOR_FIELD(gru);
    QOR_FIELD(head1);
    QOR_FIELD(head2);
  }
  // reserved is visited like the other settings, so a difference in it shows up in a comparison.
  void operator()(const std::string& p, const qormodel::network::ObservabilityUnetParams& r) {
    QOR_FIELD(fft_size);
    QOR_FIELD(reserved);
    QOR_FIELD(base_channels);
    QOR_FIELD(conv_kernel);
    QOR_FIELD(stage_count);
    QOR_FIELD(head1_outputs);
    QOR_FIELD(head2_outputs);
    QOR_FIELD(head1_config);
    QOR_FIELD(head2_config);
    QOR_FIELD(stored_size);
    QOR_FIELD(stages);
    QOR_FIELD(bottleneck);
    QOR_FIELD(freq_proj);
    QOR_FIELD(head1);
    QOR_FIELD(head2);
  }
  void operator()(const std::string& p, const qormodel::network::JasperConvBlockParams& r) {
    QOR_FIELD(depthwise);
    QOR_FIELD(pointwise);
    QOR_FIELD(norm);
  }
  void operator()(const std::string& p, const qormodel::network::JasperResidualParams& r) {
    QOR_FIELD(conv);
    QOR_FIELD(norm);
  }
  void operator()(const std::string& p, const qormodel::network::JasperBlockParams& r) {
    QOR_FIELD(stored_size);
    QOR_FIELD(conv_blocks);
    QOR_FIELD(fc1);
    QOR_FIELD(fc2);
    QOR_FIELD(residual);
  }
  void operator()(const std::string& p, const qormodel::network::TitaNetParams& r) {
    QOR_FIELD(filterbank);
    QOR_FIELD(stored_size);
    QOR_FIELD(blocks);
    QOR_FIELD(tdnn_conv);
    QOR_FIELD(attention_norm);
    QOR_FIELD(attention_conv);
    QOR_FIELD(final_norm);
    QOR_FIELD(final_conv);
  }
#undef QOR_FIELD
};

// Walks the whole description: its kind ("network.kind") and its payload ("network.params").
template <typename Leaf>
void walk_description(const qormodel::network::ModelNetwork& n, Leaf& visitor) {
  DescriptionWalk<Leaf> walk{visitor};
  // The cast selects the integer leaf, since visitors need not offer one for the kind enumeration.
  walk("network.kind", static_cast<std::uint64_t>(n.kind));
  // The lambda is compiled for every alternative of the payload, so each one needs a working
  // overload even if a given run never meets it. A Passthrough payload arrives as std::monostate
  // and becomes an absent "network.params".
  std::visit([&](const auto& payload) { walk("network.params", payload); }, n.payload);
}

}  // namespace qormodel_testing
