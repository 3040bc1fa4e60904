#pragma once
// Argument matching for members with parameters: positional arguments fill the parameters in
// signature order, keywords are matched by name (every parameter may be given either way),
// with the module's exact TypeError texts for too many, unexpected, duplicated and missing
// arguments.

#include <Python.h>

#include <cstddef>
#include <span>

namespace qor_sdk::call_frame {

struct Param {
  enum class Default {
    kRequired,  // must be given
    kNone,      // defaults to None; passing None counts as omitting it
    kValue,     // has another default; the body supplies it
  };
  const char* name;
  Default fallback = Default::kRequired;
};

struct Signature {
  // The member's full name as the error texts show it: "set_sdk_id()",
  // "Processor.process()", "Processor.__new__()".
  const char* full_name;
  std::span<const Param> params;

  // Matches a fast call with keywords. `out` receives one borrowed reference per parameter
  // (null for an omitted one). Raises TypeError (as PythonError) on a matching error.
  void match(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) const;

  // The same for the tuple-and-dictionary convention of constructors.
  void match(PyObject* args, PyObject* kwargs, PyObject** out) const;
};

// A fast-call-with-keywords body as the method table stores it.
template <class F>
PyCFunction fastcall(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace qor_sdk::call_frame
