/*
 * Turns stored variant indices into enumerators, leaving any failure in the reader for the caller.
 */
#include "qormodel/src/container/layer_records.h"

namespace qormodel::layers {

Activation decode_activation(ValueReader& r) noexcept {
  const std::uint32_t index = r.read_variant(kActivationName, kLastActivation);
  // After a failure ReLU is mere filler; only r.failed() tells it from a decoded one.
  return r.failed() ? Activation::ReLU : static_cast<Activation>(index);
}

UpsampleConv decode_upsample_conv(ValueReader& r) noexcept {
  const std::uint32_t index = r.read_variant(kUpsampleConvName, kLastUpsampleConv);
  return r.failed() ? UpsampleConv::PixelShuffle : static_cast<UpsampleConv>(index);
}

}  // namespace qormodel::layers
