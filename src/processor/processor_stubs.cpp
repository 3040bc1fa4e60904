// Type-stub records of ProcessorAsync. Its docstrings belong to its own method table; these
// records carry the annotations only.

#include "src/frame/stubs.h"
#include "src/processor/processor_config.h"

namespace qor_sdk::processor {

namespace {

namespace stubs = frame::stubs;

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

}  // namespace

}  // namespace qor_sdk::processor
