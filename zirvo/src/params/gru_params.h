#pragma once
// The stored weights of a GRU of at most four stacked layers.

#include <array>
#include <cstdint>
#include <optional>

#include "zirvo/src/tensor/tensor.h"

namespace zirvo::layers::gru {

// One stored layer. As the row-vector products use them: weight_ih [input, 3H], weight_hh
// [H, 3H], each bias at least 3H values; gate blocks r, z, n along the 3H axis.
struct GruLayerParams {
  tensor::Tensor weight_ih;
  tensor::Tensor weight_hh;
  std::optional<tensor::Tensor> bias_ih;
  std::optional<tensor::Tensor> bias_hh;
};

inline constexpr uint64_t kGruLayerSlots = 4;

struct GruParams {
  uint64_t stored_size = 0;  // kept with the record; not read by the layer
  std::array<std::optional<GruLayerParams>, kGruLayerSlots> layers;
};

}  // namespace zirvo::layers::gru
