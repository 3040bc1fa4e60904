#pragma once
// Analyzer: runs the analysis model over the audio its Collector buffered; and the module
// function analyzer_pair that makes the two.

#include <Python.h>

#include "sdk-wrapper/src/analyzer.h"
#include "src/frame/classes.h"
#include "src/frame/stubs.h"

namespace qor_sdk::analyzer {

struct AnalyzerFields {
  qor_sdk_wrapper::AnalyzerHandle handle;  // never null in a live object

  // Ends the session without the wait for the final exports (see EndsSessionOnRelease).
  bool terminate_session_nowait() {
    return qor_sdk_wrapper::terminate_session_nowait(handle.get());
  }
};

call_frame::LazyClass& analyzer_class();

// analyzer_pair(model): the module function (fast call with keywords), and its record.
PyObject* analyzer_pair(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);

inline constexpr char kAnalyzerPairDoc[] =
    "Creates a Collector and an Analyzer from an analysis model.\n"
    "\n"
    "The collector keeps a span of the newest audio, whose length the analysis model sets,\n"
    "discarding the oldest audio as new samples arrive; the analyzer reads it safely from\n"
    "another thread.\n"
    "\n"
    "Args:\n"
    "    model: An analysis model.\n"
    "\n"
    "Returns:\n"
    "    A tuple (collector, analyzer).\n"
    "\n"
    "Raises:\n"
    "    ModelTypeUnsupportedError: If the model is not an analysis model.";
inline constexpr call_frame::stubs::Param kAnalyzerPairParams[] = {
    {"model", call_frame::stubs::own("Model")}};
inline constexpr call_frame::stubs::Type kCollectorType = call_frame::stubs::own("Collector");
inline constexpr call_frame::stubs::Type kAnalyzerType = call_frame::stubs::own("Analyzer");
inline constexpr call_frame::stubs::Method kAnalyzerPair{
    "analyzer_pair", kAnalyzerPairParams, call_frame::stubs::tuple(kCollectorType, kAnalyzerType),
    kAnalyzerPairDoc, call_frame::stubs::MethodKind::kFunction};

}  // namespace qor_sdk::analyzer
