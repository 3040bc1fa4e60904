#pragma once
// The records behind the processor, VAD and context handles of include/qor.h.
//
// A processor and a VAD both begin with their core, so the entries that only need the core
// (ending the telemetry session) have one body for both. Contexts hold counted references to
// the records the core shares, never to the core, so they outlive it.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "core/qor-dsp/src/vad_shared.h"
#include "core/qor-processor/src/processor_core.h"
#include "core/qor-processor/src/processor_shared.h"
#include "include/qor.h"

namespace qor_entry {

// What a processor and a VAD have in common. The core holds the reference to the loaded model
// that its runner views, and ends its telemetry session when it is destroyed.
struct CoreHandle {
  std::unique_ptr<qor_processor::ProcessorCore> core;
};

}  // namespace qor_entry

struct QorProcessor : qor_entry::CoreHandle {};

struct QorVad : qor_entry::CoreHandle {
  // The caller's samples are copied here before the core sees them, because the core writes
  // its block in place and a VAD leaves the caller's audio alone. Absent until an
  // initialisation succeeds; then exactly one block long.
  std::optional<std::vector<float>> copy;
};

struct QorProcessorContext {
  std::shared_ptr<qor_processor::ProcessorShared> processor;
};

struct QorEnergyVadContext {
  std::shared_ptr<qor_dsp::processors::vad::EnergyVadShared> energy;
  std::shared_ptr<qor_processor::ProcessorShared> processor;
};

struct QorVadContext {
  std::shared_ptr<qor_dsp::processors::vad::VadShared> vad;
  std::shared_ptr<qor_processor::ProcessorShared> processor;
};
