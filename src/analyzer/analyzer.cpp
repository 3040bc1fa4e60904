// Analyzer: reset (shared borrow), analyze_buffered and terminate_session (exclusive, without
// the interpreter lock); and analyzer_pair.

#include "src/analyzer/analyzer.h"

#include "sdk-wrapper/src/error.h"
#include "sdk-wrapper/src/global.h"
#include "src/analyzer/analysis_result.h"
#include "src/analyzer/collector.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/stubs.h"
#include "src/model/model.h"

namespace qor_sdk::analyzer {

namespace {

using Analyzer = call_frame::Instance<AnalyzerFields>;

PyObject* reset(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Analyzer* analyzer = call_frame::instance<AnalyzerFields>(self);
    // A shared borrow is enough, since a reset only leaves a request with the core and changes
    // none of the object's own fields.
    call_frame::SharedBorrow borrow(analyzer->borrow);
    qor_sdk_wrapper::expect_zero(qor_analyzer_reset(analyzer->fields.handle.get()),
                                 "qor_analyzer_reset");
    return call_frame::none();
  });
}

PyObject* analyze_buffered(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Analyzer* analyzer = call_frame::instance<AnalyzerFields>(self);
    // Taken before the interpreter lock is given up and held until the result is built. Other
    // Python threads can run during the analysis, and this borrow is what marks the handle as in
    // use for them.
    call_frame::ExclusiveBorrow borrow(analyzer->borrow);
    QorAnalysisResult result{};
    // Only the core call runs without the interpreter lock. It writes to a local structure and
    // touches no Python object, which would not be allowed there.
    const int32_t code = call_frame::without_lock(
        [&] { return qor_analyzer_analyze_buffered(analyzer->fields.handle.get(), &result); });
    // Checked once the interpreter lock is held again. On failure the local result is discarded
    // and no AnalysisResult is created.
    if (auto error = qor_sdk_wrapper::check(code)) throw *error;
    return new_analysis_result(result);
  });
}

PyObject* terminate_session(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Analyzer* analyzer = call_frame::instance<AnalyzerFields>(self);
    call_frame::ExclusiveBorrow borrow(analyzer->borrow);
    // The exclusive borrow stays in force for the whole call, which may block, so the handle is
    // not shared with an analysis in the meantime.
    call_frame::terminate_session_checking_signals(analyzer->fields);
    return call_frame::none();
  });
}

constexpr const char kResetDoc[] =
    "Discards the buffered audio.\n"
    "\n"
    "The collector clears its buffers at its next buffer() call and stays initialized; until\n"
    "then an analysis scores silence. Real-time safe.";

constexpr const char kAnalyzeBufferedDoc[] =
    "Analyzes the newest audio buffered by the Collector.\n"
    "\n"
    "Runs one forward pass of the analysis model over a fixed length of audio set by the\n"
    "model. Not real-time safe: call it outside the audio thread.\n"
    "\n"
    "Returns:\n"
    "    An AnalysisResult with the seven scores.\n"
    "\n"
    "Raises:\n"
    "    InternalError: If the collector has not buffered enough audio yet.";

constexpr const char kTerminateDoc[] =
    "Ends the analyzer's usage-metrics session. May block briefly. Destroying the analyzer\n"
    "also ends it.";

namespace stubs = call_frame::stubs;
// These descriptions have static storage, so they can be template arguments for the method table.
// The same objects also fill the stub list, which keeps names and documentation equal in both.
constexpr stubs::Method kReset{"reset", {}, stubs::kNone, kResetDoc};
constexpr stubs::Method kAnalyzeBuffered{
    "analyze_buffered", {}, stubs::own("AnalysisResult"), kAnalyzeBufferedDoc};
constexpr stubs::Method kTerminate{"terminate_session", {}, stubs::kNone, kTerminateDoc};

// Python reads the table up to the row with a null name, so new methods go before it. A method
// also needs an entry in kMethodStubs, which is a separate list.
PyMethodDef kMethods[] = {
    call_frame::method_row<kReset>(reset),
    call_frame::method_row<kAnalyzeBuffered>(analyze_buffered),
    call_frame::method_row<kTerminate>(terminate_session),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kClassDoc[] =
    "Runs an analysis model over the audio buffered by a Collector.\n"
    "\n"
    "Analysis is computationally expensive: it runs outside the audio thread and reads the\n"
    "collector's audio safely across threads.\n"
    "\n"
    "Created via analyzer_pair().";

constexpr stubs::Method kMethodStubs[] = {kReset, kAnalyzeBuffered, kTerminate};
stubs::Class class_stub{"Analyzer", kClassDoc, {}, {}, {}};
stubs::MethodBlock methods_stub{"Analyzer", kMethodStubs};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<AnalyzerFields>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Calling the class from Python is disallowed, because an analyzer is of use only together with
// the collector made in the same step. analyzer_pair fills in the handle when it creates the
// object.
PyType_Spec kSpec = {
    "qor_sdk.Analyzer", static_cast<int>(sizeof(Analyzer)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

// The signature is worked out at compile time, so a call only has to match its arguments against
// it.
constexpr call_frame::Signature kPair = call_frame::signature_of<kAnalyzerPair>(nullptr);

}  // namespace

call_frame::LazyClass& analyzer_class() {
  static call_frame::LazyClass cls{"Analyzer", &kSpec};
  return cls;
}

PyObject* analyzer_pair(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame::call([&] {
    const auto values = kPair.match(args, nargs, kwnames);
    // Declared outside the inner block so that the handles outlive the model argument, which is
    // needed only while the pair is being created.
    qor_sdk_wrapper::AnalyzerPair pair;
    {
      model::ModelArg model =
          call_frame::convert("model", [&] { return model::ModelArg(values[0]); });
      // Set before the core objects are created, so the id is already in place when
      // new_analyzer_pair runs.
      qor_sdk_wrapper::set_sdk_id(3);
      pair = qor_sdk_wrapper::new_analyzer_pair(model.handle());
    }
    // Each handle is owned by its object from here; a failure releases what is not.
    call_frame::Ref collector = new_collector(std::move(pair.collector));
    // The handle moves into the fields, leaving pair.analyzer empty. If creating this object
    // throws, the collector's Ref releases the first object on the way out.
    call_frame::Ref analyzer =
        call_frame::new_instance(analyzer_class().get(), AnalyzerFields{std::move(pair.analyzer)});
    // PyTuple_Pack takes references of its own, so both Refs can drop theirs on return and the
    // tuple alone keeps the objects alive. It returns null on failure, hence the check. The
    // collector comes first, and callers unpack in that order.
    return call_frame::checked(PyTuple_Pack(2, collector.get(), analyzer.get()));
  });
}

}  // namespace qor_sdk::analyzer
