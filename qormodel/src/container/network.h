#pragma once
// The network description of a model: which architecture it uses and, for every architecture
// but Passthrough, its hyper-parameters and layer parameters (a record decoded from the
// metadata section whose weight tensors view the data region).

#include <cstdint>

#include "qormodel/src/container/value_reader.h"

namespace qormodel::network {

// Variant indices as stored in the file.
enum class NetworkKind : std::uint32_t {
  AudioInsightCrnn = 0,
  Passthrough = 1,
  Dfn = 2,
  DfnVad = 3,
  FastEnhancer = 4,
  ObservabilityUnet = 5,
  TitaNet = 6,
};

inline constexpr std::uint32_t kLastNetworkKind = 6;

inline constexpr std::string_view kNetworkPayloadUnsupported =
    "Network description payload cannot be decoded";

struct ModelNetwork {
  NetworkKind kind = NetworkKind::Passthrough;
  // Payload records of the other variants are held here once their decoders exist.
};

// Reads the variant index and the variant's payload. Passthrough has none.
ModelNetwork decode_model_network(container::ValueReader& r);

}  // namespace qormodel::network
