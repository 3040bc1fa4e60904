// Type-stub records of the voice-activity classes: Vad, VadAsync and VadContext. Their
// docstrings belong to the classes' own method tables; these records carry the annotations
// only.

#include "src/frame/stubs.h"
#include "src/processor/processor_config.h"
#include "src/vad/vad_parameter.h"

namespace qor_sdk::vad {

namespace {

namespace stubs = frame::stubs;

constexpr stubs::Method kVadStubs[] = {
    {"__new__", processor::kProcessingConstructorStub, stubs::own("Vad"), nullptr,
     stubs::MethodKind::kConstructor},
    {"initialize", processor::kConfigParamStub, stubs::kNone, nullptr},
    {"get_context", {}, stubs::own("VadContext"), nullptr},
    {"terminate_session", {}, stubs::kNone, nullptr},
};
stubs::Class vad_class_stub{"Vad", nullptr, {}, {}, {}};
stubs::MethodBlock vad_methods_stub{"Vad", kVadStubs};

constexpr stubs::Method kVadAsyncStubs[] = {
    {"__new__", processor::kProcessingConstructorStub, stubs::own("VadAsync"), nullptr,
     stubs::MethodKind::kConstructor},
    {"initialize_async", processor::kConfigParamStub, stubs::kAny, nullptr},
    {"get_context", {}, stubs::own("VadContext"), nullptr},
    {"terminate_session_async", {}, stubs::kAny, nullptr},
};
stubs::Class vad_async_class_stub{"VadAsync", nullptr, {}, {}, {}};
stubs::MethodBlock vad_async_methods_stub{"VadAsync", kVadAsyncStubs};

constexpr stubs::Method kVadContextStubs[] = {
    {"is_speech_detected", {}, stubs::kBool, nullptr},
    {"raw_vad_probability", {}, stubs::kFloat, nullptr},
    {"set_parameter", kSetParameterStub, stubs::kNone, nullptr},
    {"get_parameter", kParameterStub, stubs::kFloat, nullptr},
    {"parameter", kParameterStub, stubs::kFloat, nullptr},
    {"get_prediction_delay", {}, stubs::kInt, nullptr},
    {"reset", {}, stubs::kNone, nullptr},
};
stubs::Class vad_context_class_stub{"VadContext", nullptr, {}, {}, {}};
stubs::MethodBlock vad_context_methods_stub{"VadContext", kVadContextStubs};

}  // namespace

}  // namespace qor_sdk::vad
