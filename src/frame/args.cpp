/*
 * Fills an array of borrowed references, one per parameter, from either calling convention,
 * raising TypeError on the first mismatch. Both match() forms clear the array, refuse surplus
 * positional arguments, store the others in order and then place the keywords, so a slot already
 * filled reveals a duplicate. finish() runs last, when an empty slot can only mean an omitted
 * argument.
 */
#include "src/frame/args.h"

#include <string>
#include <vector>

#include "src/frame/frame.h"

namespace qor_sdk::call_frame {

namespace {

size_t required_count(std::span<const Param> params) {
  size_t n = 0;
  for (const Param& p : params) {
    if (p.fallback == Param::Default::kRequired) ++n;
  }
  return n;
}

[[noreturn]] void raise_type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw_python_error();
}

// For analyze(), with 2 of 3 parameters required, four arguments give "FileAnalyzer.analyze()
// takes from 2 to 3 positional arguments but 4 were given".
void too_many_positional(const Matcher& sig, size_t given) {
  size_t total = sig.params.size();
  size_t required = required_count(sig.params);
  std::string text = sig.full_name();
  if (required != total) {
    text += " takes from " + std::to_string(required) + " to " + std::to_string(total);
  } else {
    text += " takes " + std::to_string(total);
  }
  text += " positional arguments but " + std::to_string(given) +
          (given == 1 ? " was given" : " were given");
  raise_type_error(text);
}

// Stores one keyword argument into its slot.
void match_keyword(const Matcher& sig, PyObject* name, PyObject* value, PyObject** out) {
  // A name that is not a str matches no parameter and is reported as unexpected, shown through its
  // str().
  if (PyUnicode_Check(name)) {
    for (size_t i = 0; i < sig.params.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(name, sig.params[i].name) != 0) continue;
      if (out[i] != nullptr) {
        raise_type_error(sig.full_name() + " got multiple values for argument '" +
                         sig.params[i].name + "'");
      }
      out[i] = value;
      return;
    }
  }
  PyObject* shown = PyObject_Str(name);
  if (shown == nullptr) throw_python_error();
  const char* text = PyUnicode_AsUTF8(shown);
  // `text` points into `shown`, so it is copied before `shown` is released. When it is null, the
  // encoding error already set is raised in place of this message.
  std::string message = sig.full_name() + " got an unexpected keyword argument '" +
                        (text != nullptr ? text : "") + "'";
  Py_DECREF(shown);
  if (text == nullptr) throw_python_error();
  raise_type_error(message);
}

void finish(const Matcher& sig, PyObject** out) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < sig.params.size(); ++i) {
    if (sig.params[i].fallback == Param::Default::kRequired && out[i] == nullptr) {
      missing.push_back(sig.params[i].name);
    }
  }
  if (!missing.empty()) {
    std::string text = sig.full_name() + " missing " + std::to_string(missing.size()) +
                       " required positional argument" + (missing.size() == 1 ? "" : "s") + ": ";
    for (size_t i = 0; i < missing.size(); ++i) {
      // Gives 'a' and 'b' for two names, and 'a', 'b', and 'c' for three.
      if (i != 0) {
        if (missing.size() > 2) text += ',';
        text += i + 1 == missing.size() ? " and " : " ";
      }
      text += '\'';
      text += missing[i];
      text += '\'';
    }
    raise_type_error(text);
  }
  for (size_t i = 0; i < sig.params.size(); ++i) {
    // Only an optional parameter of kind kNone loses an explicit None; for the other kinds None
    // counts as given and reaches the body.
    if (sig.params[i].fallback == Param::Default::kNone && out[i] == Py_None) out[i] = nullptr;
  }
}

}  // namespace

std::string Matcher::full_name() const {
  std::string text = owner != nullptr ? std::string(owner) + "." : std::string();
  return text + name + "()";
}

void Matcher::match(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    PyObject** out) const {
  // The count may carry the vectorcall offset flag in its top bit, which PyVectorcall_NARGS
  // removes.
  size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
  for (size_t i = 0; i < params.size(); ++i) out[i] = nullptr;
  if (nargs > params.size()) too_many_positional(*this, nargs);
  for (size_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      // Keyword values follow the positional ones in `args`: with one positional argument, the
      // first keyword's value is args[1].
      match_keyword(*this, PyTuple_GET_ITEM(kwnames, k), args[nargs + static_cast<size_t>(k)], out);
    }
  }
  finish(*this, out);
}

void Matcher::match(PyObject* args, PyObject* kwargs, PyObject** out) const {
  size_t nargs = static_cast<size_t>(PyTuple_GET_SIZE(args));
  for (size_t i = 0; i < params.size(); ++i) out[i] = nullptr;
  if (nargs > params.size()) too_many_positional(*this, nargs);
  for (size_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &name, &value)) match_keyword(*this, name, value, out);
  }
  finish(*this, out);
}

}  // namespace qor_sdk::call_frame
