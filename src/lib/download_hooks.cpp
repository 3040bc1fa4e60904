// Test hooks of the downloader: point it at the test suite's local artifact server (trusting
// that server's test authority), fix its clock, forget the process's manifest entry. Built
// only into the module's test build; the installed module cannot be pointed anywhere else.

#include <chrono>
#include <string>

#include "model-downloader/src/settings.h"
#include "src/frame/frame.h"
#include "src/lib/testing.h"

#ifndef QOR_DOWNLOADER_TEST_OVERRIDE
#error "the downloader's test hooks need its test override"
#endif

namespace qor_sdk {

namespace {

namespace dl = qor_model_downloader;

// set_download_server(base_address, ca_file, stall_seconds=60)
PyObject* set_download_server(PyObject*, PyObject* args) {
  return call_frame::call([args] {
    const char* base = nullptr;
    const char* ca_file = nullptr;
    long stall_seconds = 60;
    if (!PyArg_ParseTuple(args, "ss|l", &base, &ca_file, &stall_seconds)) {
      call_frame::throw_python_error();
    }
    dl::Settings settings;
    settings.base_address = base;
    settings.ca_file = ca_file;
    settings.low_speed_window = std::chrono::seconds(stall_seconds);
    dl::testing::set_settings(std::move(settings));
    return call_frame::none();
  });
}

// set_download_clock(seconds)
PyObject* set_download_clock(PyObject*, PyObject* arg) {
  return call_frame::call([arg] {
    unsigned long long seconds = PyLong_AsUnsignedLongLong(arg);
    if (PyErr_Occurred()) call_frame::throw_python_error();
    dl::testing::set_clock(seconds);
    return call_frame::none();
  });
}

// reset_download(): built-in settings, the real clock and an empty manifest slot.
PyObject* reset_download(PyObject*, PyObject*) {
  return call_frame::call([] {
    dl::testing::reset();
    dl::testing::clear_manifest_slot();
    return call_frame::none();
  });
}

PyObject* clear_manifest_slot(PyObject*, PyObject*) {
  return call_frame::call([] {
    dl::testing::clear_manifest_slot();
    return call_frame::none();
  });
}

PyMethodDef kHooks[] = {
    {"set_download_server", set_download_server, METH_VARARGS, nullptr},
    {"set_download_clock", set_download_clock, METH_O, nullptr},
    {"reset_download", reset_download, METH_NOARGS, nullptr},
    {"clear_manifest_slot", clear_manifest_slot, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_download_test_hooks(PyObject* hooks) {
  if (PyModule_AddFunctions(hooks, kHooks) < 0) call_frame::throw_python_error();
}

}  // namespace qor_sdk
