#include "qormodel/src/container/network.h"

namespace qormodel::network {

ModelNetwork decode_model_network(container::ValueReader& r) {
  const std::uint32_t index = r.read_variant("ModelNetwork", kLastNetworkKind);
  if (r.failed()) return {};
  const auto kind = static_cast<NetworkKind>(index);
  switch (kind) {
    case NetworkKind::Passthrough:
      return {kind};
    default:
      // The payload records of these variants are not decoded by this reader yet: refuse the
      // description instead of guessing where it ends.
      r.fail(container::DecodeCause::message(kNetworkPayloadUnsupported));
      return {};
  }
}

}  // namespace qormodel::network
