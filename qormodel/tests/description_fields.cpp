#include "qormodel/tests/description_fields.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdio>
#include <sstream>

namespace qormodel_testing {
namespace {

namespace layers = qormodel::layers;
namespace network = qormodel::network;
using zirvo::tensor::Tensor;

std::string float_text(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}

// Writes one entry per field. Overloads for every record type are members, so they see each
// other whatever their order.
struct Flattener {
  const std::uint8_t* region;
  FlatFields out;

  void put(const std::string& p, std::string v) { out[p] = std::move(v); }

  void operator()(const std::string& p, std::uint64_t v) { put(p, std::to_string(v)); }
  void operator()(const std::string& p, bool v) { put(p, v ? "true" : "false"); }
  void operator()(const std::string& p, float v) { put(p, float_text(v)); }
  void operator()(const std::string& p, layers::Activation v) {
    put(p, std::to_string(static_cast<std::uint32_t>(v)));
  }
  void operator()(const std::string& p, layers::UpsampleConv v) {
    put(p, std::to_string(static_cast<std::uint32_t>(v)));
  }
  void operator()(const std::string& p, const Tensor& t) {
    const auto start = static_cast<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(t.data) - region);
    (*this)(p + ".start", start);
    (*this)(p + ".end", start + t.len * sizeof(float));
    (*this)(p + ".rank", t.rank);
    for (std::size_t k = 0; k < 4; ++k) {
      (*this)(p + ".shape[" + std::to_string(k) + "]", t.shape[k]);
      (*this)(p + ".strides[" + std::to_string(k) + "]", static_cast<std::uint64_t>(t.strides[k]));
    }
  }
  template <typename T>
  void operator()(const std::string& p, const std::optional<T>& v) {
    if (v) {
      (*this)(p, *v);
    } else {
      put(p, "null");
    }
  }
  template <typename T, std::size_t N>
  void operator()(const std::string& p, const std::array<T, N>& a) {
    for (std::size_t i = 0; i < N; ++i) (*this)(p + "[" + std::to_string(i) + "]", a[i]);
  }

#define QOR_FIELD(name) (*this)(p + "." #name, r.name)
  void operator()(const std::string& p, const layers::LinearParams& r) {
    QOR_FIELD(weight);
    QOR_FIELD(bias);
  }
  void operator()(const std::string& p, const layers::BatchNorm2dParams& r) {
    QOR_FIELD(weight);
    QOR_FIELD(bias);
    QOR_FIELD(running_mean);
    QOR_FIELD(running_var);
  }
  void operator()(const std::string& p, const layers::Conv2dNormActParams& r) {
    QOR_FIELD(conv);
    QOR_FIELD(pointwise);
    QOR_FIELD(norm);
  }
  void operator()(const std::string& p, const layers::GroupedLinearParams& r) {
    QOR_FIELD(stored_size);
    QOR_FIELD(groups);
  }
  void operator()(const std::string& p, const layers::GruLayerParams& r) {
    QOR_FIELD(weight_ih);
    QOR_FIELD(weight_hh);
    QOR_FIELD(bias_ih);
    QOR_FIELD(bias_hh);
  }
  void operator()(const std::string& p, const layers::GruParams& r) {
    QOR_FIELD(stored_size);
    QOR_FIELD(layers);
  }
  void operator()(const std::string& p, const layers::DfnVadConfig& r) {
    QOR_FIELD(first_value);
    QOR_FIELD(channels);
    QOR_FIELD(kernel);
    QOR_FIELD(extra_layers);
    QOR_FIELD(lookahead);
  }
  void operator()(const std::string& p, const layers::SpeakerFusionConfig& r) {
    QOR_FIELD(features);
    QOR_FIELD(embedding_size);
    QOR_FIELD(hidden_size);
  }
  void operator()(const std::string& p, const layers::VadDecoderParams& r) {
    QOR_FIELD(input_conv);
    QOR_FIELD(linear1);
    QOR_FIELD(linear2);
    QOR_FIELD(stored_size);
    QOR_FIELD(extra_convs);
  }
  void operator()(const std::string& p, const layers::AttentionPoolConfig& r) {
    QOR_FIELD(hidden_sizes);
    QOR_FIELD(hidden_activation);
    QOR_FIELD(output_activation);
    QOR_FIELD(temperature);
  }
  void operator()(const std::string& p, const layers::AttentionPoolParams& r) {
    QOR_FIELD(norm_weight);
    QOR_FIELD(norm_bias);
    QOR_FIELD(attention);
    QOR_FIELD(stored_size);
    QOR_FIELD(hidden);
    QOR_FIELD(output);
  }
  void operator()(const std::string& p, const layers::UnetEncoderStageParams& r) {
    QOR_FIELD(conv1);
    QOR_FIELD(bn1);
    QOR_FIELD(conv2);
    QOR_FIELD(bn2);
  }
  void operator()(const std::string& p, const network::SqueezedGruParams& r) {
    QOR_FIELD(linear_in);
    QOR_FIELD(gru);
    QOR_FIELD(linear_out);
  }
  void operator()(const std::string& p, const network::DfnEncoderParams& r) {
    QOR_FIELD(erb_conv0);
    QOR_FIELD(erb_conv1);
    QOR_FIELD(erb_conv2);
    QOR_FIELD(erb_conv3);
    QOR_FIELD(df_conv0);
    QOR_FIELD(df_conv1);
    QOR_FIELD(df_embedding);
    QOR_FIELD(gru);
  }
  void operator()(const std::string& p, const network::ErbDecoderParams& r) {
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
  void operator()(const std::string& p, const network::DfDecoderParams& r) {
    QOR_FIELD(gru);
    QOR_FIELD(proj);
    QOR_FIELD(output);
  }
  void operator()(const std::string& p, const network::FilmFusionParams& r) {
    QOR_FIELD(linear1);
    QOR_FIELD(linear2);
  }
  void operator()(const std::string& p, const network::DeepFilterNetParams& r) {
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
  void operator()(const std::string& p, const network::DfnVadParams& r) {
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
  void operator()(const std::string& p, const network::FastEnhancerEncoderParams& r) {
    QOR_FIELD(stored_size);
    QOR_FIELD(input_conv);
    QOR_FIELD(layers);
  }
  void operator()(const std::string& p, const network::RnnFormerBlockParams& r) {
    QOR_FIELD(gru);
    QOR_FIELD(gru_proj);
    QOR_FIELD(freq_fc1);
    QOR_FIELD(freq_fc2);
    QOR_FIELD(out_proj);
  }
  void operator()(const std::string& p, const network::RnnFormerParams& r) {
    QOR_FIELD(freq_in);
    QOR_FIELD(freq_out);
    QOR_FIELD(rnn_in_conv);
    QOR_FIELD(rnn_out_conv);
    QOR_FIELD(stored_size);
    QOR_FIELD(blocks);
  }
  void operator()(const std::string& p, const network::DecoderLayerParams& r) {
    QOR_FIELD(skip_conv);
    QOR_FIELD(conv);
  }
  void operator()(const std::string& p, const network::FastEnhancerDecoderParams& r) {
    QOR_FIELD(stored_size);
    QOR_FIELD(final_skip_conv);
    QOR_FIELD(output_conv);
    QOR_FIELD(layers);
  }
  void operator()(const std::string& p, const network::FastEnhancerParams& r) {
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
  void operator()(const std::string& p, const network::AudioInsightConvBlockParams& r) {
    QOR_FIELD(conv);
    QOR_FIELD(norm);
  }
  void operator()(const std::string& p, const network::AudioInsightCrnnParams& r) {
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
  void operator()(const std::string& p, const network::ObservabilityUnetParams& r) {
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
  void operator()(const std::string& p, const network::JasperConvBlockParams& r) {
    QOR_FIELD(depthwise);
    QOR_FIELD(pointwise);
    QOR_FIELD(norm);
  }
  void operator()(const std::string& p, const network::JasperResidualParams& r) {
    QOR_FIELD(conv);
    QOR_FIELD(norm);
  }
  void operator()(const std::string& p, const network::JasperBlockParams& r) {
    QOR_FIELD(stored_size);
    QOR_FIELD(conv_blocks);
    QOR_FIELD(fc1);
    QOR_FIELD(fc2);
    QOR_FIELD(residual);
  }
  void operator()(const std::string& p, const network::TitaNetParams& r) {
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

  template <typename T>
  void operator()(const std::string& p, const std::unique_ptr<T>& r) {
    (*this)(p, *r);
  }
  void operator()(const std::string& p, std::monostate) { put(p, "null"); }
};

void flatten_element(simdjson::dom::element e, const std::string& path, FlatFields& out) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT:
      for (auto [key, value] : e.get_object()) {
        flatten_element(value, path + "." + std::string(key), out);
      }
      break;
    case simdjson::dom::element_type::ARRAY: {
      std::size_t i = 0;
      for (auto value : e.get_array()) flatten_element(value, path + "[" + std::to_string(i++) + "]", out);
      break;
    }
    case simdjson::dom::element_type::INT64:
      out[path] = std::to_string(int64_t(e));
      break;
    case simdjson::dom::element_type::UINT64:
      out[path] = std::to_string(uint64_t(e));
      break;
    case simdjson::dom::element_type::DOUBLE:
      out[path] = float_text(static_cast<float>(double(e)));
      break;
    case simdjson::dom::element_type::STRING:
      out[path] = std::string(std::string_view(e));
      break;
    case simdjson::dom::element_type::BOOL:
      out[path] = bool(e) ? "true" : "false";
      break;
    case simdjson::dom::element_type::NULL_VALUE:
      out[path] = "null";
      break;
  }
}

}  // namespace

FlatFields flatten(const qormodel::network::ModelNetwork& n, const std::uint8_t* data_region) {
  Flattener f{data_region, {}};
  f("network.kind", static_cast<std::uint64_t>(n.kind));
  std::visit([&](const auto& payload) { f("network.params", payload); }, n.payload);
  return std::move(f.out);
}

FlatFields flatten_json_member(std::string_view json, std::string_view key) {
  FlatFields out;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto error = parser.parse(simdjson::padded_string(json)).get(root)) {
    ADD_FAILURE() << "manifest is not JSON: " << simdjson::error_message(error);
    return out;
  }
  simdjson::dom::element member;
  if (root[key].get(member)) {
    ADD_FAILURE() << "manifest has no member " << key;
    return out;
  }
  flatten_element(member, std::string(key), out);
  return out;
}

std::string describe_differences(const FlatFields& actual, const FlatFields& expected,
                                 std::size_t limit) {
  std::ostringstream os;
  std::size_t n = 0;
  auto note = [&](const std::string& line) {
    if (n++ < limit) os << line << "\n";
  };
  for (const auto& [path, value] : expected) {
    const auto it = actual.find(path);
    if (it == actual.end()) {
      note("missing " + path + " (expected " + value + ")");
    } else if (it->second != value) {
      note(path + ": decoded " + it->second + ", written " + value);
    }
  }
  for (const auto& [path, value] : actual) {
    if (!expected.count(path)) note("unexpected " + path + " = " + value);
  }
  if (n > limit) os << "... " << (n - limit) << " more\n";
  return os.str();
}

}  // namespace qormodel_testing
