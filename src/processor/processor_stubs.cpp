// Type-stub records of the enhancement classes: Processor, ProcessorAsync, ProcessorContext
// and EnergyVadContext. Their docstrings belong to the classes' own method tables; these
// records carry the annotations only.

#include "src/frame/stubs.h"

namespace qor_sdk::processor {

namespace {

namespace stubs = frame::stubs;

constexpr stubs::Type kConfig = stubs::own("ProcessorConfig");
constexpr stubs::Type kOptionalConfig = stubs::optional(kConfig);
constexpr stubs::Type kOtel = stubs::own("OtelConfig");
constexpr stubs::Type kOptionalOtel = stubs::optional(kOtel);
constexpr stubs::Type kProcessorParameter = stubs::own("ProcessorParameter");
constexpr stubs::Type kVadParameter = stubs::own("VadParameter");

// The constructor of Processor and ProcessorAsync (and of Vad and VadAsync).
constexpr stubs::Param kNewStub[] = {
    {"model", stubs::own("Model")},
    {"config", kOptionalConfig, &stubs::kDefaultNone},
    {"otel_config", kOptionalOtel, &stubs::kDefaultNone},
};
constexpr stubs::Param kConfigStub[] = {{"config", kConfig}};

constexpr stubs::Method kProcessorStubs[] = {
    {"__new__", kNewStub, stubs::own("Processor"), nullptr, stubs::MethodKind::kConstructor},
    {"initialize", kConfigStub, stubs::kNone, nullptr},
    {"get_context", {}, stubs::own("ProcessorContext"), nullptr},
    {"get_energy_vad_context", {}, stubs::own("EnergyVadContext"), nullptr},
    {"terminate_session", {}, stubs::kNone, nullptr},
};
stubs::Class processor_class_stub{"Processor", nullptr, {}, {}, {}};
stubs::MethodBlock processor_methods_stub{"Processor", kProcessorStubs};

constexpr stubs::Method kProcessorAsyncStubs[] = {
    {"__new__", kNewStub, stubs::own("ProcessorAsync"), nullptr,
     stubs::MethodKind::kConstructor},
    {"initialize_async", kConfigStub, stubs::kAny, nullptr},
    {"get_context", {}, stubs::own("ProcessorContext"), nullptr},
    {"get_energy_vad_context", {}, stubs::own("EnergyVadContext"), nullptr},
    {"terminate_session_async", {}, stubs::kAny, nullptr},
};
stubs::Class processor_async_class_stub{"ProcessorAsync", nullptr, {}, {}, {}};
stubs::MethodBlock processor_async_methods_stub{"ProcessorAsync", kProcessorAsyncStubs};

constexpr stubs::Param kProcessorParameterStub[] = {{"parameter", kProcessorParameter}};
constexpr stubs::Param kSetProcessorParameterStub[] = {{"parameter", kProcessorParameter},
                                                       {"value", stubs::kFloat}};
constexpr stubs::Method kProcessorContextStubs[] = {
    {"reset", {}, stubs::kNone, nullptr},
    {"set_parameter", kSetProcessorParameterStub, stubs::kNone, nullptr},
    {"get_parameter", kProcessorParameterStub, stubs::kFloat, nullptr},
    {"parameter", kProcessorParameterStub, stubs::kFloat, nullptr},
    {"get_audio_delay", {}, stubs::kInt, nullptr},
};
stubs::Class processor_context_class_stub{"ProcessorContext", nullptr, {}, {}, {}};
stubs::MethodBlock processor_context_methods_stub{"ProcessorContext", kProcessorContextStubs};

constexpr stubs::Param kVadParameterStub[] = {{"parameter", kVadParameter}};
constexpr stubs::Param kSetVadParameterStub[] = {{"parameter", kVadParameter},
                                                 {"value", stubs::kFloat}};
constexpr stubs::Method kEnergyVadContextStubs[] = {
    {"is_speech_detected", {}, stubs::kBool, nullptr},
    {"set_parameter", kSetVadParameterStub, stubs::kNone, nullptr},
    {"get_parameter", kVadParameterStub, stubs::kFloat, nullptr},
    {"get_prediction_delay", {}, stubs::kInt, nullptr},
    {"reset", {}, stubs::kNone, nullptr},
};
stubs::Class energy_vad_context_class_stub{"EnergyVadContext", nullptr, {}, {}, {}};
stubs::MethodBlock energy_vad_context_methods_stub{"EnergyVadContext", kEnergyVadContextStubs};

}  // namespace

}  // namespace qor_sdk::processor
