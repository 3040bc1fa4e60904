#include "src/lib/awaitable.h"

#include <cxxabi.h>

#include "src/frame/args.h"
#include "src/frame/frame.h"
#include "src/lib/runtime.h"

namespace qor_sdk {

namespace {

using call_frame::Ref;

bool is_cancelled(PyObject* future) {
  Ref cancelled = call_frame::checked(PyObject_CallMethod(future, "cancelled", nullptr));
  int answer = PyObject_IsTrue(cancelled.get());
  if (answer < 0) call_frame::throw_python_error();
  return answer != 0;
}

// complete_future(future, setter, value), run by the loop: sets the outcome unless the future
// was cancelled after the completion was queued.
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return call_frame::call([&]() -> Ref {
    if (nargs != 3) {
      PyErr_SetString(PyExc_TypeError, "complete_future() takes exactly 3 arguments");
      call_frame::throw_python_error();
    }
    if (is_cancelled(args[0])) return call_frame::none();
    return call_frame::checked(PyObject_CallOneArg(args[1], args[2]));
  });
}

PyMethodDef kCompleteFuture = {"complete_future", call_frame::fastcall(complete_future), METH_FASTCALL,
                               nullptr};

// The done-callback's own state: the task to cancel, reachable only while the runtime that
// runs it is still the module's.
struct CancelLink {
  qor_sdk_wrapper::AsyncRuntime* runtime;
  std::weak_ptr<awaitable_detail::Cancel> cancel;
};

constexpr char kCancelLinkName[] = "qor_sdk.cancel_link";

void free_cancel_link(PyObject* capsule) {
  delete static_cast<CancelLink*>(PyCapsule_GetPointer(capsule, kCancelLinkName));
}

// on_done(future), the future's done-callback on the loop: a cancelled future cancels its task.
// The task is reached only while its runtime still runs: `shutdown_runtime` empties the runtime
// slot with the interpreter lock held before it stops anything, so a runtime found in the slot
// here stays alive until this callback returns.
PyObject* on_done(PyObject* capsule, PyObject* future) {
  return call_frame::call([&]() -> Ref {
    if (!is_cancelled(future)) return call_frame::none();
    auto* link = static_cast<CancelLink*>(PyCapsule_GetPointer(capsule, kCancelLinkName));
    if (link == nullptr) call_frame::throw_python_error();
    if (current_runtime() != link->runtime) return call_frame::none();
    if (std::shared_ptr<awaitable_detail::Cancel> cancel = link->cancel.lock()) {
      asio::post(cancel->strand, [cancel] {
        if (!cancel->finished) cancel->signal.emit(asio::cancellation_type::terminal);
      });
    }
    return call_frame::none();
  });
}

PyMethodDef kOnDone = {"on_done", on_done, METH_O, nullptr};

// Prints the current exception as the interpreter's error printer would, but in one write:
// reports from several blocking threads would otherwise interleave, since the printer gives up
// the interpreter lock between its pieces.
void print_report() noexcept {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* text = nullptr;
  if (PyObject* module = PyImport_ImportModule("traceback")) {
    PyObject* lines = PyObject_CallMethod(module, "format_exception", "OOO", type, value,
                                          traceback != nullptr ? traceback : Py_None);
    if (lines != nullptr) {
      PyObject* empty = PyUnicode_FromString("");
      if (empty != nullptr) text = PyUnicode_Join(empty, lines);
      Py_XDECREF(empty);
      Py_DECREF(lines);
    }
    Py_DECREF(module);
  }
  if (text != nullptr) {
    PyErr_Clear();
    PySys_FormatStderr("%U", text);
    Py_DECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return;
  }
  // Formatting failed: the plain printer, pieces and all.
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  PyErr_PrintEx(0);
}

// On a blocking thread, with the interpreter lock: the outcome to the loop.
void deliver(Ref& loop, Ref& future, std::function<Ref()>& build) {
  Ref value;
  try {
    if (is_cancelled(future.get())) return;
    const char* setter_name = "set_result";
    try {
      value = build();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      call_frame::set_error_from_current_exception();
      PyObject *type = nullptr, *raised = nullptr, *traceback = nullptr;
      PyErr_Fetch(&type, &raised, &traceback);
      PyErr_NormalizeException(&type, &raised, &traceback);
      Ref type_ref = Ref::steal(type), traceback_ref = Ref::steal(traceback);
      value = Ref::steal(raised);
      if (!value) call_frame::throw_python_error();
      setter_name = "set_exception";
    }
    Ref setter = call_frame::checked(PyObject_GetAttrString(future.get(), setter_name));
    Ref completer = call_frame::checked(PyCFunction_New(&kCompleteFuture, nullptr));
    Ref call_soon = call_frame::checked(PyObject_GetAttrString(loop.get(), "call_soon_threadsafe"));
    Ref positional =
        call_frame::checked(PyTuple_Pack(4, completer.get(), future.get(), setter.get(), value.get()));
    Ref keywords = call_frame::checked(Py_BuildValue("{s:O}", "context", Py_None));
    call_frame::checked(PyObject_Call(call_soon.get(), positional.get(), keywords.get()));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // A closed loop and the like: nobody awaits this outcome any more. Report it once.
    call_frame::set_error_from_current_exception();
    print_report();
  }
}

}  // namespace

namespace awaitable_detail {

PendingFuture::PendingFuture(qor_sdk_wrapper::AsyncRuntime& runtime,
                             const std::shared_ptr<Cancel>& cancel) {
  Ref asyncio = call_frame::checked(PyImport_ImportModule("asyncio"));
  loop_ = call_frame::checked(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  future_ = call_frame::checked(PyObject_CallMethod(loop_.get(), "create_future", nullptr));
  auto* link = new CancelLink{&runtime, cancel};
  Ref capsule = Ref::steal(PyCapsule_New(link, kCancelLinkName, free_cancel_link));
  if (!capsule) {
    delete link;
    call_frame::throw_python_error();
  }
  Ref callback = call_frame::checked(PyCFunction_New(&kOnDone, capsule.get()));
  call_frame::checked(PyObject_CallMethod(future_.get(), "add_done_callback", "O", callback.get()));
}

void PendingFuture::complete_later(qor_sdk_wrapper::AsyncRuntime& runtime,
                                   std::function<Ref()> build) && {
  // Refused only while the runtime shuts down: the future is then never completed, and what the
  // completion holds is released by the next call that holds the interpreter lock.
  (void)runtime.spawn_blocking(
      [loop = std::move(loop_), future = std::move(future_), build = std::move(build)]() mutable {
        call_frame::AcquireLock lock;
        deliver(loop, future, build);
        build = nullptr;  // the result and everything else, released with the lock held
        future.reset();
        loop.reset();
      });
}

}  // namespace awaitable_detail

}  // namespace qor_sdk
