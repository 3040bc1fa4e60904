// Type-stub records of the enhancement classes: Processor, ProcessorAsync, ProcessorContext
// and EnergyVadContext. Their docstrings belong to the classes' own method tables; these
// records carry the annotations only.

#include "src/frame/stubs.h"
#include "src/processor/processor_config.h"
#include "src/vad/vad_parameter.h"

namespace qor_sdk::processor {

namespace {

namespace stubs = frame::stubs;

constexpr stubs::Method kProcessorStubs[] = {
    {"__new__", kProcessingConstructorStub, stubs::own("Processor"), nullptr,
     stubs::MethodKind::kConstructor},
    {"initialize", kConfigParamStub, stubs::kNone, nullptr},
    {"get_context", {}, stubs::own("ProcessorContext"), nullptr},
    {"get_energy_vad_context", {}, stubs::own("EnergyVadContext"), nullptr},
    {"terminate_session", {}, stubs::kNone, nullptr},
};
stubs::Class processor_class_stub{"Processor", nullptr, {}, {}, {}};
stubs::MethodBlock processor_methods_stub{"Processor", kProcessorStubs};

constexpr stubs::Method kProcessorAsyncStubs[] = {
    {"__new__", kProcessingConstructorStub, stubs::own("ProcessorAsync"), nullptr,
     stubs::MethodKind::kConstructor},
    {"initialize_async", kConfigParamStub, stubs::kAny, nullptr},
    {"get_context", {}, stubs::own("ProcessorContext"), nullptr},
    {"get_energy_vad_context", {}, stubs::own("EnergyVadContext"), nullptr},
    {"terminate_session_async", {}, stubs::kAny, nullptr},
};
stubs::Class processor_async_class_stub{"ProcessorAsync", nullptr, {}, {}, {}};
stubs::MethodBlock processor_async_methods_stub{"ProcessorAsync", kProcessorAsyncStubs};

constexpr stubs::Type kProcessorParameter = stubs::own("ProcessorParameter");
constexpr stubs::Param kParameterStub[] = {{"parameter", kProcessorParameter}};
constexpr stubs::Param kSetParameterStub[] = {{"parameter", kProcessorParameter},
                                              {"value", stubs::kFloat}};
constexpr stubs::Method kProcessorContextStubs[] = {
    {"reset", {}, stubs::kNone, nullptr},
    {"set_parameter", kSetParameterStub, stubs::kNone, nullptr},
    {"get_parameter", kParameterStub, stubs::kFloat, nullptr},
    {"parameter", kParameterStub, stubs::kFloat, nullptr},
    {"get_audio_delay", {}, stubs::kInt, nullptr},
};
stubs::Class processor_context_class_stub{"ProcessorContext", nullptr, {}, {}, {}};
stubs::MethodBlock processor_context_methods_stub{"ProcessorContext", kProcessorContextStubs};

constexpr stubs::Method kEnergyVadContextStubs[] = {
    {"is_speech_detected", {}, stubs::kBool, nullptr},
    {"set_parameter", vad::kSetParameterStub, stubs::kNone, nullptr},
    {"get_parameter", vad::kParameterStub, stubs::kFloat, nullptr},
    {"get_prediction_delay", {}, stubs::kInt, nullptr},
    {"reset", {}, stubs::kNone, nullptr},
};
stubs::Class energy_vad_context_class_stub{"EnergyVadContext", nullptr, {}, {}, {}};
stubs::MethodBlock energy_vad_context_methods_stub{"EnergyVadContext", kEnergyVadContextStubs};

}  // namespace

}  // namespace qor_sdk::processor
