#pragma once
// Analyzer: runs the analysis model over the audio its Collector buffered; and the module
// function analyzer_pair that makes the two.

#include <Python.h>

#include "sdk-wrapper/src/analyzer.h"
#include "src/frame/classes.h"

namespace qor_sdk::analyzer {

struct AnalyzerFields {
  qor_sdk_wrapper::AnalyzerHandle handle;  // never null in a live object
};

call_frame::LazyClass& analyzer_class();

// analyzer_pair(model): the module function (fast call with keywords), and its docstring.
PyObject* analyzer_pair(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
extern const char kAnalyzerPairDoc[];

}  // namespace qor_sdk::analyzer
