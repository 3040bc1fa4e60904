// AnalysisResult: seven read-only float properties and the representation.

#include "src/analyzer/analysis_result.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/stubs.h"

namespace qor_sdk::analyzer {

namespace {

using Result = call_frame::Instance<AnalysisResultFields>;

// The shortest decimal text that reads back as the same 32-bit float, never in exponent form:
// "1" and "0" for integral values, "NaN", "inf", "-inf".
std::string float_text(float value) {
  // These values must leave here, because their text has no exponent part and the split at 'e'
  // below depends on one. The sign of a NaN is dropped.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest round-trip digits come in scientific form ("-3.4e+38"); they are then laid
  // out positionally, since fixed formatting of large values prints every exact digit.
  char text[64];
  // The text is not null-terminated: its end is written.ptr. A float needs at most nine
  // significant digits for a round trip, so 64 bytes leave ample room for sign, point and
  // exponent.
  const auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  const std::string sci(text, written.ptr);
  const std::size_t e = sci.find('e');
  // Characters, not C strings, are assigned below: GCC 12 at -O3 mistakes a short literal
  // assigned to a string for overlapping copies (-Wrestrict).
  const bool negative = sci[0] == '-';
  // The part between the sign and the 'e'. For 0.25 the scientific text is "2.5e-01", so this is
  // "2.5" and the digits collected from it are "25".
  std::string mantissa = sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // stoi accepts both the sign and the leading zero: "-01" gives -1 and "+38" gives 38.
  const int exponent = std::stoi(sci.substr(e + 1));
  // The value is 0.d1d2d3... x 10^(exponent + 1).
  const int point = exponent + 1;
  std::string out;
  // The value is below one, so zeros may be needed after the point. 0.25 has point 0 and gives
  // "0.25"; 0.05 has digits "5" and point -1, which adds one zero and gives "0.05".
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // The point falls at or after the last digit, so the number is integral and is padded with
    // zeros: 100 has digits "1" and point 3 and gives "100". No ".0" is added.
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and point 2 and gives "12.5".
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  if (digits == "0") out.assign(1, '0');
  // The sign goes on last, so the layout above works on magnitudes only. Negative zero keeps its
  // sign and gives "-0".
  if (negative) out.insert(out.begin(), '-');
  return out;
}

// The offset is a template argument, so each score gets a getter of its own with the plain
// signature Python expects, and the closure pointer stays unused.
template <std::size_t Offset>
PyObject* get_score(PyObject* self, void*) {
  return call_frame::call([self] {
    Result* result = call_frame::instance<AnalysisResultFields>(self);
    call_frame::SharedBorrow borrow(result->borrow);
    float value;
    const char* at = reinterpret_cast<const char*>(&result->fields.scores) + Offset;
    // The field is found by byte offset and copied with memcpy, which avoids reading through a
    // cast float pointer. This holds only while each listed field is a 32-bit float: another type
    // would compile and yield wrong values.
    std::memcpy(&value, at, sizeof value);
    return call_frame::from_f32(value);
  });
}

PyObject* repr(PyObject* self) {
  return call_frame::call([self] {
    Result* result = call_frame::instance<AnalysisResultFields>(self);
    call_frame::SharedBorrow borrow(result->borrow);
    const QorAnalysisResult& s = result->fields.scores;
    // This order and these names are written out by hand, not generated from the score list below.
    // A score added to that list appears as a property but is missing here until it is added too.
    const std::string text = "AnalysisResult(risk_score=" + float_text(s.risk_score) +
                             ", speaker_reverb=" + float_text(s.speaker_reverb) +
                             ", speaker_loudness=" + float_text(s.speaker_loudness) +
                             ", interfering_speech=" + float_text(s.interfering_speech) +
                             ", noise=" + float_text(s.noise) +
                             ", codec_degradation=" + float_text(s.codec_degradation) +
                             ", packet_loss=" + float_text(s.packet_loss) + ")";
    return call_frame::from_text(text);
  });
}

// One row per score: its property and its type-stub member.
#define QOR_SCORES(X)                                                                     \
  X(risk_score,                                                                           \
    "Headline score: how likely downstream models (speech-to-text, voice activity\n"      \
    "detection, turn-taking, speech-to-speech) fail on this audio.\n"                     \
    "Lower values are less problematic. Range 0.0 to 1.0.")                               \
  X(speaker_reverb,                                                                       \
    "Speaker distance and reverberance. Lower values are less problematic.\n"             \
    "Range 0.0 to 1.0.")                                                                  \
  X(speaker_loudness, "Speaker loudness. Range 0.0 to 1.0.")                              \
  X(interfering_speech,                                                                   \
    "Interference from additional speakers. Lower values are less problematic.\n"         \
    "Range 0.0 to 1.0.")                                                                  \
  X(noise,                                                                                \
    "Ambient or environmental noise. Lower values are less problematic.\n"                \
    "Range 0.0 to 1.0.")                                                                  \
  X(codec_degradation,                                                                    \
    "Artifacts of lossy speech codecs (low bitrate, narrowband). Lower values are less\n" \
    "problematic. Range 0.0 to 1.0.")                                                     \
  X(packet_loss,                                                                          \
    "Dropouts or discontinuities (packet loss, frame erasure, jitter, CPU overload).\n"   \
    "Lower values are less problematic. Range 0.0 to 1.0.")

// Each row brings its own trailing comma, so the rows can follow one another in a table. The null
// setter makes Python refuse assignment to the property.
#define QOR_SCORE(name, doc) \
  {#name, get_score<offsetof(QorAnalysisResult, name)>, nullptr, doc, nullptr},
#define QOR_SCORE_STUB(name, doc) {#name, call_frame::stubs::kFloat, doc},

// Python walks this table until it meets a row without a name, so the empty row must stay last.
PyGetSetDef kProperties[] = {QOR_SCORES(QOR_SCORE){nullptr, nullptr, nullptr, nullptr, nullptr}};

// Built from the same list as the properties, so names and texts in the type stubs cannot drift
// from the running class. It needs no closing row, because the array's length is known.
constexpr call_frame::stubs::Member kPropertyStubs[] = {QOR_SCORES(QOR_SCORE_STUB)};

#undef QOR_SCORE_STUB
#undef QOR_SCORE
#undef QOR_SCORES

constexpr const char kClassDoc[] =
    "The result of analyzing an audio signal with an Analyzer.\n"
    "\n"
    "Scores are in the range 0.0 to 1.0. For all fields except speaker_loudness, lower values\n"
    "indicate less problematic audio.";

constexpr call_frame::stubs::Method kMethodStubs[] = {
    {"__repr__", {}, call_frame::stubs::kStr, nullptr}};
call_frame::stubs::Class class_stub{"AnalysisResult", kClassDoc, kPropertyStubs, {}, {}};
call_frame::stubs::MethodBlock methods_stub{"AnalysisResult", kMethodStubs};

// The slots take untyped, non-const pointers, hence the casts. The entry with slot 0 ends the
// list.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<AnalysisResultFields>)},
    {Py_tp_getset, kProperties},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {0, nullptr},
};

// Instances cannot be created by calling the class from Python, so they come from
// new_analysis_result with their scores filled in. The basic size covers the whole Instance,
// including the borrow state beside the fields.
PyType_Spec kSpec = {
    "qor_sdk.AnalysisResult", static_cast<int>(sizeof(Result)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

// A function-local static is constructed on first use, so it does not depend on the initialisation
// order of other source files.
call_frame::LazyClass& analysis_result_class() {
  static call_frame::LazyClass cls{"AnalysisResult", &kSpec};
  return cls;
}

// The scores are copied into the new object, so the caller's structure may be a local that ends
// right after the call.
call_frame::Ref new_analysis_result(const QorAnalysisResult& scores) {
  return call_frame::new_instance(analysis_result_class().get(), AnalysisResultFields{scores});
}

}  // namespace qor_sdk::analyzer
