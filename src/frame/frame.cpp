/*
 * Turns whatever a call's body threw into the interpreter's current exception, and keeps the
 * borrow flags of module objects. A frame's catch block enters at
 * set_error_from_current_exception, which rethrows to learn the type; faults and unrecognised
 * exceptions go on to set_internal_fault, which reports to standard error before it builds the
 * Python exception. A refused borrow sets RuntimeError and throws PythonError, so it leaves
 * through the same path. The error functions use Python objects and need the interpreter lock.
 */
#include "src/frame/frame.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "sdk-wrapper/src/error.h"
#include "sdk-wrapper/src/fault.h"
#include "sdk-wrapper/src/threads.h"
#include "src/error/mapping.h"

namespace qor_sdk::call_frame {

namespace {

constexpr const char kGenericFaultText[] = "An internal fault occurred in qor_sdk";

PyObject* g_internal_fault_class = nullptr;  // guarded by the interpreter lock

void write_report(std::string_view text, const std::source_location& where) {
  // The full name of the module's own threads; the kernel keeps only 15 bytes of it.
  std::string thread_name = qor_sdk_wrapper::thread_name_for_reports();
  std::string report = "qor_sdk: internal fault in thread '";
  report += thread_name;
  report += "' at ";
  report += where.file_name();
  report += ':';
  report += std::to_string(where.line());
  report += ":\n";
  report.append(text.empty() ? std::string_view(kGenericFaultText) : text);
  report += '\n';
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

[[noreturn]] void stop_uncaught() noexcept {
  qor_sdk_wrapper::stop("uncaught panic at ffi boundary");
}

PyObject* internal_fault_class() {
  // A failed creation leaves the pointer null, so the next call tries again.
  if (g_internal_fault_class == nullptr) {
    g_internal_fault_class = PyErr_NewExceptionWithDoc(
        "qor_sdk.InternalFault",
        "A violated invariant inside qor_sdk: a defect of the module, not an error of the "
        "caller.\n\nDerived from BaseException only, so `except Exception` does not catch it.",
        PyExc_BaseException, nullptr);
  }
  return g_internal_fault_class;
}

void set_internal_fault(std::string_view text, const std::source_location& where) {
  try {
    // Written first, so the fault's text is out even if a later step stops the process.
    write_report(text, where);
    PyObject* cls = internal_fault_class();
    if (cls == nullptr) stop_uncaught();
    std::string_view message = text.empty() ? std::string_view(kGenericFaultText) : text;
    // With "replace", malformed UTF-8 in the text becomes replacement characters instead of
    // failing the decode.
    PyObject* arg =
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (arg == nullptr) stop_uncaught();
    PyObject* instance = PyObject_CallOneArg(cls, arg);
    Py_DECREF(arg);
    if (instance == nullptr) stop_uncaught();
    PyErr_SetObject(cls, instance);
    Py_DECREF(instance);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    stop_uncaught();
  }
}

void set_error_from_current_exception() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const PythonError&) {
    // PythonError carries no data; the real error lives in the interpreter, so an empty indicator
    // here is itself a fault.
    if (!PyErr_Occurred()) {
      set_internal_fault("a Python error was reported but none is set",
                         std::source_location::current());
    }
  } catch (const qor_sdk_wrapper::SdkError& error) {
    set_sdk_error(error);
  } catch (const qor_sdk_wrapper::Fault& fault) {
    set_internal_fault(fault.what(), fault.where());
  } catch (const std::bad_alloc&) {
    // Running out of memory is the caller's condition, not a defect of the module: it is
    // raised as the interpreter raises it, so `except Exception` handlers see it.
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    // std::bad_alloc derives from std::exception, so its clause must stay above this one.
    set_internal_fault(error.what(), std::source_location::current());
  } catch (...) {
    set_internal_fault("", std::source_location::current());
  }
}

SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(flag) {
  std::atomic_ref<BorrowFlag> cell(flag_);
  BorrowFlag seen = cell.load(std::memory_order_relaxed);
  while (true) {
    if (seen == -1) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      throw_python_error();
    }
    // A failed exchange reloads `seen`, and the loop tests for -1 again. If two threads both read
    // 0, one stores 1; the other fails, sees 1 and stores 2.
    if (cell.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
      return;
    }
  }
}

SharedBorrow::~SharedBorrow() {
  // A constructor that threw never reaches this, so a refused borrow leaves the count unchanged.
  std::atomic_ref<BorrowFlag>(flag_).fetch_sub(1, std::memory_order_release);
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
  BorrowFlag expected = 0;
  // The strong form matters because there is no retry: a spurious failure would be raised as a
  // conflict.
  if (!std::atomic_ref<BorrowFlag>(flag_).compare_exchange_strong(
          expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    throw_python_error();
  }
}

ExclusiveBorrow::~ExclusiveBorrow() {
  // A plain store suffices: while the flag is -1, both constructors refuse without changing it.
  std::atomic_ref<BorrowFlag>(flag_).store(0, std::memory_order_release);
}

}  // namespace qor_sdk::call_frame
