#include "model-runner/src/networks/dfn.h"

#include <utility>

namespace model_runner::networks {

EnhancedFrame DfnNetwork::enhance(ArenaSet& arenas, const Tensor& history,
                                  const Tensor* embedding) noexcept {
  // The stored embedding is lent as a view: the pass releases it, which frees nothing.
  std::optional<Tensor> speaker;
  if (embedding != nullptr) speaker = embedding->view();
  auto out = layers_.forward(arenas, history, std::move(speaker));
  return EnhancedFrame{std::move(out.spectrum), std::move(out.vad)};
}

}  // namespace model_runner::networks
