/*
 * Runs a sequence through a grouped projection, a recurrent stack and an optional second
 * projection, carrying the recurrent state between calls. The small config helpers derive the
 * sizes of each stage, and both the constructor and `check` use them, so what is checked is what
 * gets built. `forward` changes the object by replacing `state`, so calls must follow the order of
 * the stream, with `zero_state` between unrelated streams.
 */
#include "zirvo/src/custom_layers/dfn/squeezed_gru.h"

#include <string>
#include <utility>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/tensor/ops/activation_ops.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::custom_layers::dfn::squeezed_gru {

using grouped_linear::GroupedLinear;
using grouped_linear::GroupedLinearConfig;
using layers::shape_problem;
using layers::ShapeProblem;
using tensor::Tensor;

namespace {

constexpr const char* kNoOutputWeights =
    "SqueezedGru is configured with an output layer but no weights were provided";

GroupedLinearConfig input_projection(const SqueezedGruConfig& c) {
  return GroupedLinearConfig{c.input_size, c.hidden_size, c.linear_groups};
}

// Dereferences `output_size`, so callers first test that it is present.
GroupedLinearConfig output_projection(const SqueezedGruConfig& c) {
  return GroupedLinearConfig{c.hidden_size, *c.output_size, c.linear_groups};
}

layers::gru::GruConfig gru_config(const SqueezedGruConfig& c) {
  return layers::gru::GruConfig{c.hidden_size, c.hidden_size, c.num_layers, c.batch_first, 1};
}

}  // namespace

SqueezedGru::SqueezedGru(const SqueezedGruConfig& config, const SqueezedGruParams& params) noexcept
    : linear_in(input_projection(config), params.linear_in), gru(gru_config(config), params.gru),
      linear_activation(config.linear_activation) {
  if (config.output_size) {
    if (!params.linear_out) fatal(kNoOutputWeights);
    linear_out.emplace(output_projection(config), *params.linear_out);
  }
}

ShapeProblem SqueezedGru::check(const SqueezedGruConfig& config, const SqueezedGruParams& params) {
  if (auto p = GroupedLinear::check(input_projection(config), params.linear_in)) return p;
  // The remainder relies on the check above having refused 0 groups. Hidden size 10 with 4 groups
  // would project to only 4 * 2 = 8 values per row.
  if (config.hidden_size % config.linear_groups != 0) {
    // The GRU reads hidden_size values per row; a truncated projection would be narrower.
    return shape_problem("SqueezedGru", "hidden size " + std::to_string(config.hidden_size) +
                                            " is not divisible by " +
                                            std::to_string(config.linear_groups) + " groups");
  }
  if (config.num_layers == 0 || config.num_layers > layers::gru::kGruLayerSlots) {
    return shape_problem("SqueezedGru",
                         std::to_string(config.num_layers) + " GRU layers, 1 to 4 are supported");
  }
  for (uint64_t l = 0; l < config.num_layers; ++l) {
    const std::string at = "SqueezedGru GRU layer " + std::to_string(l);
    const auto& slot = params.gru.layers[l];
    if (!slot) return shape_problem(at.c_str(), "no weights stored");
    if (!slot->bias_ih || !slot->bias_hh) return shape_problem(at.c_str(), "no biases stored");
  }
  // Building the Gru has to wait until the loop has found each record, since its constructor stops
  // on a missing one instead of returning a problem.
  const layers::gru::Gru gru(gru_config(config), params.gru);
  if (auto p = gru.check_shapes()) return p;
  if (config.output_size) {
    if (!params.linear_out) return std::string(kNoOutputWeights);
    if (auto p = GroupedLinear::check(output_projection(config), *params.linear_out)) return p;
  }
  return std::nullopt;
}

// Reports the projection's real width, which truncation can make smaller than `output_size`: 10
// over 4 groups gives 8.
uint64_t SqueezedGru::output_width() const noexcept {
  return linear_out ? linear_out->output_width() : gru.hidden_size;
}

Tensor SqueezedGru::forward(arena::ArenaSet& arenas, Tensor x) noexcept {
  Tensor h = linear_in.forward(arenas, std::move(x));
  if (linear_activation) tensor::ops::activations::relu(h);
  // The state is moved out, leaving `state` empty during the call; the new one must be stored
  // back, or the next call would start from zeros.
  auto out = gru.forward(arenas, std::move(h), std::exchange(state, std::nullopt));
  state = std::move(out.state);
  Tensor y = std::move(out.output);
  if (linear_out) {
    y = linear_out->forward(arenas, std::move(y));
    if (linear_activation) tensor::ops::activations::relu(y);
  }
  return y;
}

void SqueezedGru::zero_state() noexcept {
  if (!state) return;
  // The loop writes the first n values in memory order, so n is held against the buffer length
  // beforehand.
  const uint64_t n = state->element_count();
  tensor::ops::detail::check_range_end(n, state->len);
  for (uint64_t i = 0; i < n; ++i) state->data[i] = 0.0f;
}

}  // namespace zirvo::custom_layers::dfn::squeezed_gru
