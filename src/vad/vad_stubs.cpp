// Type-stub records of VadAsync. Its docstrings belong to its own method table; these
// records carry the annotations only.

#include "src/frame/stubs.h"
#include "src/processor/processor_config.h"

namespace qor_sdk::vad {

namespace {

namespace stubs = frame::stubs;

constexpr stubs::Method kVadAsyncStubs[] = {
    {"__new__", processor::kProcessingConstructorStub, stubs::own("VadAsync"), nullptr,
     stubs::MethodKind::kConstructor},
    {"initialize_async", processor::kConfigParamStub, stubs::kAny, nullptr},
    {"get_context", {}, stubs::own("VadContext"), nullptr},
    {"terminate_session_async", {}, stubs::kAny, nullptr},
};
stubs::Class vad_async_class_stub{"VadAsync", nullptr, {}, {}, {}};
stubs::MethodBlock vad_async_methods_stub{"VadAsync", kVadAsyncStubs};

}  // namespace

}  // namespace qor_sdk::vad
