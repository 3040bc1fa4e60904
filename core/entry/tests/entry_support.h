#pragma once
// Test-only: model files and owning wrappers for the suites that drive processors, VADs and
// contexts through the C entries alone.
//
// Every model file the suites use is written once per test process by the Python test model
// writer and loaded through qor_model_create_from_file, as a host would.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "include/qor.h"

namespace entry_testing {

template <typename T, void (*Destroy)(T*)>
struct Destroyer {
  void operator()(T* handle) const noexcept { Destroy(handle); }
};

using ModelPtr = std::unique_ptr<QorModel, Destroyer<QorModel, qor_model_destroy>>;
using ProcessorPtr = std::unique_ptr<QorProcessor, Destroyer<QorProcessor, qor_processor_destroy>>;
using VadPtr = std::unique_ptr<QorVad, Destroyer<QorVad, qor_vad_destroy>>;
using ProcessorContextPtr =
    std::unique_ptr<QorProcessorContext,
                    Destroyer<QorProcessorContext, qor_processor_context_destroy>>;
using EnergyContextPtr =
    std::unique_ptr<QorEnergyVadContext,
                    Destroyer<QorEnergyVadContext, qor_energy_vad_context_destroy>>;
using VadContextPtr =
    std::unique_ptr<QorVadContext, Destroyer<QorVadContext, qor_vad_context_destroy>>;

// The writer's presets the suites use:
//   "fixed"            FixedEnhancement, 48 kHz, FFT 960, hop 480, frame delay 0, Passthrough
//   "enhancement-bare" Enhancement, 16 kHz, FFT 320, hop 160, frame delay 0, no detector
//                      settings (sensitivity 6, hold 0.03 s, minimum speech 0 s), Passthrough
//   "dfn-vad-tiny"     Vad, 16 kHz, FFT 32, hop 16, frame delay 2, the voice-activity network
//   "vad"              Vad kind over a Passthrough network, which no runner drives
//   "analysis-full", "tse-full", "enrollment": kinds neither object accepts
ModelPtr load_model(const std::string& preset);

// A processor or VAD over `preset`; fails the test (and returns null) when refused.
ProcessorPtr make_processor(const std::string& preset);
VadPtr make_vad(const std::string& preset);

ProcessorContextPtr processor_context(const QorProcessor* processor);
EnergyContextPtr energy_context(const QorProcessor* processor);
VadContextPtr vad_context(const QorVad* vad);

// A sine of `amplitude` at `frequency` Hz, `n` samples at `rate`, starting at phase 0.
std::vector<float> tone(std::size_t n, float amplitude, double frequency, std::uint32_t rate);

}  // namespace entry_testing
