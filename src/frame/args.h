#pragma once
// Argument matching for members with parameters: positional arguments fill the parameters in
// signature order, keywords are matched by name (every parameter may be given either way),
// with the module's exact TypeError texts for too many, unexpected, duplicated and missing
// arguments. The members of the module take their parameters from their records
// (src/frame/stubs.h), through `signature_of` and `method_row`.

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "src/frame/stubs.h"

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

// The matcher over any number of parameters; members reach it through `Signature`, which
// gives it an array of the right size.
struct Matcher {
  const char* owner;  // the class, or null for a module function
  const char* name;
  std::span<const Param> params;

  // The member's full name as the error texts show it: "set_sdk_id()", "Processor.process()",
  // "Processor.__new__()".
  std::string full_name() const;

  // Matches a fast call with keywords. `out` receives one borrowed reference per parameter
  // (null for an omitted one). Raises TypeError (as PythonError) on a matching error.
  void match(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) const;

  // The same for the tuple-and-dictionary convention of constructors.
  void match(PyObject* args, PyObject* kwargs, PyObject** out) const;
};

// The parameters of a member, N of them, and the matcher that fills an array of N references.
// The array is the matcher's result and its size comes from the parameters, so no body can
// hold fewer slots than the matcher writes.
template <size_t N>
struct Signature {
  using Values = std::array<PyObject*, N>;

  const char* owner;  // the class, or null for a module function
  const char* name;
  std::span<const Param, N> params;

  constexpr Matcher matcher() const { return {owner, name, params}; }
  std::string full_name() const { return matcher().full_name(); }

  // One borrowed reference per parameter, null for an omitted one (and for None where None
  // means omitted). Raises TypeError (as PythonError) on a matching error.
  Values match(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) const {
    Values out{};
    matcher().match(args, nargsf, kwnames, out.data());
    return out;
  }

  // The same for the tuple-and-dictionary convention of constructors.
  Values match(PyObject* args, PyObject* kwargs) const {
    Values out{};
    matcher().match(args, kwargs, out.data());
    return out;
  }
};

template <size_t N>
Signature(const char*, const char*, const Param (&)[N]) -> Signature<N>;
template <size_t N>
Signature(const char*, const char*, const std::array<Param, N>&) -> Signature<N>;

// The calling-convention flag a record's kind adds to its row.
constexpr int method_flags(stubs::MethodKind kind) {
  return kind == stubs::MethodKind::kStatic ? METH_STATIC : 0;
}

// A record's parameters as the matcher reads them.
template <const stubs::Method& M>
inline constexpr auto kParamsOf = [] {
  std::array<Param, M.params.size()> params{};
  for (size_t i = 0; i < params.size(); ++i) {
    const stubs::Default* fallback = M.params[i].fallback;
    params[i] = {M.params[i].name, fallback == nullptr                ? Param::Default::kRequired
                                   : fallback == &stubs::kDefaultNone ? Param::Default::kNone
                                                                      : Param::Default::kValue};
  }
  return params;
}();

// The matcher of the callable of record `M`, a member of class `owner` (null for a module
// function).
template <const stubs::Method& M>
constexpr Signature<M.params.size()> signature_of(const char* owner) {
  return {owner, M.name, kParamsOf<M>};
}

// A fast-call-with-keywords body as the method table stores it.
template <class F>
PyCFunction fastcall(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

using FastcallBody = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The method-table row of the method or module function of record `M`: its name, its
// docstring with the text signature, and its body, which takes no arguments when the record
// has no parameters and a fast call with keywords otherwise.
template <const stubs::Method& M>
PyMethodDef method_row(PyCFunction no_arguments) {
  static_assert(M.params.empty(), "a record with parameters needs a fast-call body");
  return {M.name, no_arguments, METH_NOARGS | method_flags(M.kind), stubs::signed_doc<M>()};
}

template <const stubs::Method& M>
PyMethodDef method_row(FastcallBody body) {
  static_assert(!M.params.empty(), "a record without parameters needs a body without arguments");
  return {M.name, fastcall(body), METH_FASTCALL | METH_KEYWORDS | method_flags(M.kind),
          stubs::signed_doc<M>()};
}

}  // namespace qor_sdk::call_frame
