// VadParameter: SpeechHoldDuration (0), Sensitivity (1), MinimumSpeechDuration (2). Members
// are made with the class and kept for the life of the process.

#include "src/vad/vad_parameter.h"

#include <iterator>

#include "src/frame/enumeration.h"
#include "src/frame/stubs.h"

namespace qor_sdk::vad {

namespace {

// The names stand in id order, so SpeechHoldDuration at index 0 has id 0 and MinimumSpeechDuration
// at index 2 has id 2. Moving a name would break that match with the ids that the context entries
// take.
constexpr const char* kMembers[] = {"SpeechHoldDuration", "Sensitivity", "MinimumSpeechDuration"};
// One slot per name, sized from kMembers so that adding a name also adds its slot. The slots start
// null.
PyObject* cells[std::size(kMembers)] = {};
// Serves as a template argument of EnumType below, so it must be a compile-time constant. Only the
// address of cells is fixed here; its contents can still change at run time.
const call_frame::EnumDef kDef{"VadParameter", kMembers, cells};

constexpr const char kClassDoc[] = "Configurable parameters for voice activity detection.";

constexpr call_frame::stubs::Variant kVariantStubs[] = {
    {"SpeechHoldDuration",
     "Seconds for which speech stays reported after the signal stops containing speech.\n"
     "\n"
     "Speech is reported while at least half of the blocks of the last twice this duration\n"
     "held speech. Rounded to whole model windows.\n"
     "Range: 0.0 to 300 model windows. Default: model-specific."},
    {"Sensitivity",
     "Decision threshold of the detector.\n"
     "\n"
     "The VAD model's detector compares its speech probability with it (range 0.0 to 1.0).\n"
     "The energy detector compares the enhanced signal's energy with 10 to the power of minus\n"
     "this value (range 1.0 to 15.0; higher values detect quieter speech).\n"
     "Default: model-specific."},
    {"MinimumSpeechDuration",
     "Seconds of speech needed before speech is reported.\n"
     "\n"
     "Rounded to whole model windows.\n"
     "Range: 0.0 to 1.0. Default: model-specific."},
};
call_frame::stubs::Enumeration enumeration_stub{"VadParameter", kClassDoc, kVariantStubs};

call_frame::EnumType<kDef> kType{"qor_sdk.VadParameter", kClassDoc};

}  // namespace

call_frame::LazyClass& vad_parameter_class() {
  // The static is built on the first call, and C++ makes that safe when several threads arrive
  // together. Later calls return the same object.
  static call_frame::LazyClass cls{"VadParameter", &kType.spec, nullptr, kType.complete};
  return cls;
}

uint8_t vad_parameter_arg(PyObject* object) {
  return call_frame::enum_arg(object, vad_parameter_class());
}

}  // namespace qor_sdk::vad
