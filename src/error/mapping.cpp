/*
 * Makes a wrapper error the calling thread's current Python exception, and turns a failure on the
 * way into an internal fault.
 */
#include "src/error/mapping.h"

#include <source_location>

#include "sdk-wrapper/src/fault.h"
#include "src/error/exceptions.h"
#include "src/frame/frame.h"
#include "src/frame/gil.h"

namespace qor_sdk {

void set_sdk_error(const qor_sdk_wrapper::SdkError& error) {
  call_frame::AcquireLock lock;
  try {
    call_frame::Ref exception = error::make_exception(error);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  } catch (const call_frame::PythonError&) {
    PyErr_WriteUnraisable(nullptr);
    call_frame::set_internal_fault(
        "failed to create the exception of an SDK error: " + error.message(),
        std::source_location::current());
  } catch (const qor_sdk_wrapper::Fault& fault) {
    call_frame::set_internal_fault(fault.what(), fault.where());
  } catch (abi::__forced_unwind&) {
    // glibc ends a thread with this unwind and aborts the process if a handler swallows it, so it
    // must go on.
    throw;
  } catch (...) {
    call_frame::stop_uncaught();
  }
}

}  // namespace qor_sdk
