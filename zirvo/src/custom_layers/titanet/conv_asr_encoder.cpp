/*
 * Builds one Jasper block per architecture row and threads a tensor through them in order. The
 * first row fixes the input width and the last row the output width.
 */
#include "zirvo/src/custom_layers/titanet/conv_asr_encoder.h"

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"

namespace zirvo::custom_layers::titanet::conv_asr_encoder {

using tensor::Tensor;

ConvAsrEncoder::ConvAsrEncoder(
    const Architecture& architecture,
    const std::array<std::optional<jasper_block::JasperBlockParams>, kBlockSlots>& stored) noexcept
    : input_features(architecture[0].in_channels), block_count(kBlockSlots),
      output_channels(architecture[kBlockSlots - 1].out_channels) {
  for (uint64_t i = 0; i < kBlockSlots; ++i) {
    if (!stored[i]) fatal("Params should exist");
    blocks[i].emplace(architecture[i], *stored[i]);
  }
}

Tensor ConvAsrEncoder::forward(arena::ArenaSet& arenas, Tensor x) const noexcept {
  for (uint64_t i = 0; i < block_count; ++i) {
    if (i >= kBlockSlots) fatal_index(i, kBlockSlots);
    if (!blocks[i]) fatal("Block should exist");
    // The block consumes the old x and its result takes the same name, so earlier activations are
    // not kept.
    x = blocks[i]->forward(arenas, std::move(x));
  }
  return x;
}

}  // namespace zirvo::custom_layers::titanet::conv_asr_encoder
