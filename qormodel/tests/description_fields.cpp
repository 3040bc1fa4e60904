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
// other whatever their order. The layer records are listed here; the network records list
// their own fields.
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
#undef QOR_FIELD

  // The network records, by the field lists they give themselves.
  template <network::HasFields T>
  void operator()(const std::string& p, const T& r) {
    visit_fields(r, [&](std::string_view name, const auto& field, auto&&...) {
      (*this)(p + "." + std::string(name), field);
    });
  }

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
