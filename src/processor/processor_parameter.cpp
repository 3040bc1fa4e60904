// ProcessorParameter: Bypass (0), EnhancementLevel (1), VoiceGain (2). Members are made with
// the class and kept for the life of the process.

#include "src/processor/processor_parameter.h"

#include <iterator>

#include "src/frame/enumeration.h"
#include "src/frame/stubs.h"

namespace qor_sdk::processor {

namespace {

// A name's index is the id that processor_parameter_arg hands out, so EnhancementLevel at index 1
// gives 1. Reordering the names, or inserting one before the end, would change the ids that the
// context entries receive.
constexpr const char* kMembers[] = {"Bypass", "EnhancementLevel", "VoiceGain"};
// Sized from kMembers so that the two stay in step. The slots start out null and hold the member
// objects once those exist.
PyObject* cells[std::size(kMembers)] = {};
const call_frame::EnumDef kDef{"ProcessorParameter", kMembers, cells};

constexpr const char kClassDoc[] = "Configurable parameters for audio enhancement.";

constexpr call_frame::stubs::Variant kVariantStubs[] = {
    {"Bypass",
     "Bypasses enhancement while keeping the algorithmic delay in place.\n"
     "\n"
     "0.0 enhances; 1.0 passes the input through, delay-compensated.\n"
     "Range: 0.0 to 1.0. Default: 0.0."},
    {"EnhancementLevel",
     "Strength of the enhancement.\n"
     "\n"
     "For Zarna models: how aggressively noise is suppressed (with the voice-isolating\n"
     "variant, also background and competing speech). For Velm models: how much of the\n"
     "original signal is mixed back, and so the intensity of the enhancement.\n"
     "Range: 0.0 to 1.0."},
    {"VoiceGain",
     "Deprecated: has no effect.\n"
     "\n"
     "Formerly a linear gain on the voice. Range: 0.1 to 4.0. Default: 1.0."},
};
call_frame::stubs::Enumeration enumeration_stub{"ProcessorParameter", kClassDoc, kVariantStubs};

// kDef is passed as a template argument, so it has to stay an object with static storage.
call_frame::EnumType<kDef> kType{"qor_sdk.ProcessorParameter", kClassDoc};

}  // namespace

call_frame::LazyClass& processor_parameter_class() {
  // Unlike the plain classes, which give a name and a spec alone, this one also hands over
  // kType.complete.
  static call_frame::LazyClass cls{"ProcessorParameter", &kType.spec, nullptr, kType.complete};
  return cls;
}

// The class goes along with the argument so that membership can be tested against it, which is
// what lets a plain integer such as 1 be refused.
uint8_t processor_parameter_arg(PyObject* object) {
  return call_frame::enum_arg(object, processor_parameter_class());
}

}  // namespace qor_sdk::processor
