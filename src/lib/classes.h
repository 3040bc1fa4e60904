#pragma once
// The classes the module registers, in registration order.

#include <vector>

#include "src/frame/classes.h"

namespace qor_sdk {

// The ordinary classes (Model, OtelConfig, ProcessorContext, ProcessorConfig,
// ProcessorParameter, Processor, ProcessorAsync, EnergyVadContext, VadParameter, VadContext,
// Vad, VadAsync, AnalysisResult, Collector, Analyzer, FileAnalyzer, as they exist), then the
// fourteen exception classes.
std::vector<call_frame::LazyClass*> module_classes();

}  // namespace qor_sdk
