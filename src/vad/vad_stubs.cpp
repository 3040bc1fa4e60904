// Type-stub records of the voice-activity classes: Vad, VadAsync and VadContext. Their
// docstrings belong to the classes' own method tables; these records carry the annotations
// only.

#include "src/frame/stubs.h"

namespace qor_sdk::vad {

namespace {

namespace stubs = frame::stubs;

constexpr stubs::Type kConfig = stubs::own("ProcessorConfig");
constexpr stubs::Type kOptionalConfig = stubs::optional(kConfig);
constexpr stubs::Type kOtel = stubs::own("OtelConfig");
constexpr stubs::Type kOptionalOtel = stubs::optional(kOtel);
constexpr stubs::Type kVadParameter = stubs::own("VadParameter");

constexpr stubs::Param kNewStub[] = {
    {"model", stubs::own("Model")},
    {"config", kOptionalConfig, &stubs::kDefaultNone},
    {"otel_config", kOptionalOtel, &stubs::kDefaultNone},
};
constexpr stubs::Param kConfigStub[] = {{"config", kConfig}};

constexpr stubs::Method kVadStubs[] = {
    {"__new__", kNewStub, stubs::own("Vad"), nullptr, stubs::MethodKind::kConstructor},
    {"initialize", kConfigStub, stubs::kNone, nullptr},
    {"get_context", {}, stubs::own("VadContext"), nullptr},
    {"terminate_session", {}, stubs::kNone, nullptr},
};
stubs::Class vad_class_stub{"Vad", nullptr, {}, {}, {}};
stubs::MethodBlock vad_methods_stub{"Vad", kVadStubs};

constexpr stubs::Method kVadAsyncStubs[] = {
    {"__new__", kNewStub, stubs::own("VadAsync"), nullptr, stubs::MethodKind::kConstructor},
    {"initialize_async", kConfigStub, stubs::kAny, nullptr},
    {"get_context", {}, stubs::own("VadContext"), nullptr},
    {"terminate_session_async", {}, stubs::kAny, nullptr},
};
stubs::Class vad_async_class_stub{"VadAsync", nullptr, {}, {}, {}};
stubs::MethodBlock vad_async_methods_stub{"VadAsync", kVadAsyncStubs};

constexpr stubs::Param kParameterStub[] = {{"parameter", kVadParameter}};
constexpr stubs::Param kSetParameterStub[] = {{"parameter", kVadParameter},
                                              {"value", stubs::kFloat}};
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
