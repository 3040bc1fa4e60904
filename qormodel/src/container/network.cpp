/*
 * Turns the encoded network description into a ModelNetwork. The variant index, read first,
 * selects the payload type, and the reader is tested for failure after the index and again after a
 * payload, so a partly decoded record is never handed out.
 */
#include "qormodel/src/container/network.h"

#include "qormodel/src/container/tensor_record.h"

namespace qormodel::network {

using container::ValueReader;

namespace {

// Decodes a payload straight into its heap allocation (the records are large) and hands it
// over only when every field decoded.
template <typename T>
ModelNetwork decode_payload(ValueReader& r, NetworkKind kind) {
  auto record = std::make_unique<T>();
  decode(r, *record);
  // Returning here destroys the unique_ptr and frees the partial record.
  if (r.failed()) return {};
  return {kind, std::move(record)};
}

}  // namespace

ModelNetwork decode_model_network(ValueReader& r) {
  const std::uint32_t index = r.read_variant("ModelNetwork", kLastNetworkKind);
  if (r.failed()) return {};
  const auto kind = static_cast<NetworkKind>(index);
  switch (kind) {
    case NetworkKind::AudioInsightCrnn: return decode_payload<AudioInsightCrnnParams>(r, kind);
    // No payload follows the index, so this result equals the one returned on failure; only
    // r.failed() tells them apart.
    case NetworkKind::Passthrough: return {kind, std::monostate{}};
    case NetworkKind::Dfn: return decode_payload<DeepFilterNetParams>(r, kind);
    case NetworkKind::DfnVad: return decode_payload<DfnVadParams>(r, kind);
    case NetworkKind::FastEnhancer: return decode_payload<FastEnhancerParams>(r, kind);
    case NetworkKind::ObservabilityUnet: return decode_payload<ObservabilityUnetParams>(r, kind);
    case NetworkKind::TitaNet: return decode_payload<TitaNetParams>(r, kind);
  }
  return {};
}

}  // namespace qormodel::network
