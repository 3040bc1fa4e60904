#pragma once
// Every field of a network description, visited in file order with its path
// ("network.params.encoder.erb_conv0.conv.weight"). The layer records' fields are listed here
// once and the network records list their own beside their definitions; the flat views compared with the writer's manifest and the fuzz target's tensor check are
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
#include <string_view>
#include <variant>

#include "qormodel/src/container/network.h"

namespace qormodel_testing {

template <typename Leaf>
struct DescriptionWalk {
  Leaf& visitor;

  // Leaves: every type without an overload of its own below.
  template <typename T>
  void operator()(const std::string& p, const T& v) {
    visitor.leaf(p, v);
  }
  template <typename T>
  void operator()(const std::string& p, const std::optional<T>& v) {
    if (v) {
      (*this)(p, *v);
    } else {
      visitor.absent(p);
    }
  }
  template <typename T, std::size_t N>
  void operator()(const std::string& p, const std::array<T, N>& a) {
    for (std::size_t i = 0; i < N; ++i) (*this)(p + "[" + std::to_string(i) + "]", a[i]);
  }
  template <typename T>
  void operator()(const std::string& p, const std::unique_ptr<T>& r) {
    (*this)(p, *r);
  }
  void operator()(const std::string& p, std::monostate) { visitor.absent(p); }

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
#undef QOR_FIELD

  // The network records, by the field lists they give themselves.
  template <qormodel::network::HasFields T>
  void operator()(const std::string& p, const T& r) {
    visit_fields(r, [&](std::string_view name, const auto& field, auto&&...) {
      (*this)(p + "." + std::string(name), field);
    });
  }
};

// Walks the whole description: its kind ("network.kind") and its payload ("network.params").
template <typename Leaf>
void walk_description(const qormodel::network::ModelNetwork& n, Leaf& visitor) {
  DescriptionWalk<Leaf> walk{visitor};
  walk("network.kind", static_cast<std::uint64_t>(n.kind));
  std::visit([&](const auto& payload) { walk("network.params", payload); }, n.payload);
}

}  // namespace qormodel_testing
