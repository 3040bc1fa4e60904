#pragma once
// Model.download and Model.download_async: the downloader behind the Model class.

#include <Python.h>

namespace qor_sdk::model {

// The two static methods of Model (METH_FASTCALL | METH_KEYWORDS | METH_STATIC) and their
// docstrings.
PyObject* download(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* download_async(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kDownloadDoc[];
extern const char kDownloadAsyncDoc[];

}  // namespace qor_sdk::model
