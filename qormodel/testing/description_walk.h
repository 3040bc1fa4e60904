#pragma once
// Every field of a network description, visited in file order with its path
// ("network.params.encoder.erb_conv0.conv.weight"), by the field lists the records give
// themselves. The flat views compared with the writer's manifest and the fuzz target's tensor
// check are leaf visitors over this walk.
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

  // Records, by the field lists they give themselves.
  template <qormodel::layers::HasFields T>
  void operator()(const std::string& p, const T& r) {
    qormodel::layers::visit_record(r, [&](std::string_view name, const auto& field, auto&&...) {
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
