#include "src/lib/awaitable.h"

#include <cxxabi.h>

#include <atomic>
#include <new>

#include "sdk-wrapper/src/error.h"
#include "src/error/exceptions.h"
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

// The exception in the error indicator, taken out of it.
Ref fetch_raised() {
  PyObject *type = nullptr, *raised = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &raised, &traceback);
  PyErr_NormalizeException(&type, &raised, &traceback);
  Ref type_ref = Ref::steal(type), traceback_ref = Ref::steal(traceback);
  Ref value = Ref::steal(raised);
  if (!value) call_frame::throw_python_error();
  return value;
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

PyMethodDef kCompleteFuture = {"complete_future", call_frame::fastcall(complete_future),
                               METH_FASTCALL, nullptr};

}  // namespace

namespace awaitable_detail {

// The done-callback's own state: the task to cancel, reachable only while the runtime that
// runs it is still the module's. Filled in by PendingFuture::link(); a cancellation that comes
// before is noted for it.
struct CancelLink {
  qor_sdk_wrapper::AsyncRuntime* runtime = nullptr;
  std::weak_ptr<Cancel> cancel;
  bool cancelled = false;
};

}  // namespace awaitable_detail

namespace {

using awaitable_detail::CancelLink;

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
    link->cancelled = true;
    if (link->runtime == nullptr || current_runtime() != link->runtime) {
      return call_frame::none();
    }
    if (std::shared_ptr<awaitable_detail::Cancel> cancel = link->cancel.lock()) {
      asio::post(cancel->strand, [cancel] {
        if (!cancel->finished) cancel->signal.emit(asio::cancellation_type::terminal);
      });
    }
    return call_frame::none();
  });
}

PyMethodDef kOnDone = {"on_done", on_done, METH_O, nullptr};

// One report at a time: a hook that gives up the interpreter lock (to write, say) would let
// reports from several blocking threads interleave. The turn is a flag, not a mutex held across
// the user's hook: a fork while a report runs leaves the child a flag that its fork handler
// clears, where a mutex would stay locked by a thread the child does not have. The turn is only
// ever waited for without the interpreter lock, so its holder can always take that lock back.
std::atomic<int> report_turn{0};

class ReportTurn {
 public:
  // With the interpreter lock held. The turn is taken only while holding it, so a thread that
  // the interpreter ends as it takes the lock back never leaves the turn taken.
  ReportTurn() {
    while (!take()) {
      call_frame::AllowThreads unlocked;
      report_turn.wait(1);
    }
  }
  // Also on the forced unwind of a thread that the interpreter ends inside the hook.
  ~ReportTurn() {
    report_turn.store(0);
    report_turn.notify_one();
  }
  ReportTurn(const ReportTurn&) = delete;
  ReportTurn& operator=(const ReportTurn&) = delete;

 private:
  static bool take() {
    int free = 0;
    return report_turn.compare_exchange_strong(free, 1);
  }
};

// The report of an outcome that could not be delivered: the current exception goes to
// sys.excepthook. Not through the interpreter's error printer: on this runtime thread, its
// handling of a SystemExit (the reported one, or one the hook raises, as a "log, then exit"
// hook does) would end the interpreter from here, replacing the exit status and running the
// atexit handlers a second time. A reported SystemExit is only displayed; an exception the hook
// raises goes to sys.unraisablehook, as the threading module does with its own hook's.
void print_report() {
  PyObject *raw_type = nullptr, *raw_value = nullptr, *raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  Ref type = Ref::steal(raw_type), value = Ref::steal(raw_value);
  Ref traceback = Ref::steal(raw_traceback);
  if (!type) return;
  ReportTurn turn;
  PyObject* hook = PySys_GetObject("excepthook");  // borrowed
  if (PyErr_GivenExceptionMatches(type.get(), PyExc_SystemExit) || hook == nullptr ||
      hook == Py_None) {
    PyErr_Display(type.get(), value.get(), traceback.get());
    return;
  }
  Ref held = Ref::borrow(hook);  // the hook may replace itself in sys while it runs
  PyObject* args[] = {type.get(), value ? value.get() : Py_None,
                      traceback ? traceback.get() : Py_None};
  Ref result = Ref::steal(PyObject_Vectorcall(held.get(), args, 3, nullptr));
  if (!result) PyErr_WriteUnraisable(held.get());
}

// The exception a failed task sets on its future: a Python error as it is, an SdkError as its
// mapped class, anything else (a fault of the task or of its pool job, a defect of this
// module) as an AsyncTaskError, which awaiting code can catch as it catches other errors.
Ref exception_from_current() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const call_frame::PythonError&) {
    call_frame::set_error_from_current_exception();
  } catch (const qor_sdk_wrapper::SdkError&) {
    call_frame::set_error_from_current_exception();
  } catch (const std::bad_alloc&) {
    return error::make_task_error("memory allocation failed");
  } catch (const std::exception& fault) {
    return error::make_task_error(fault.what());
  } catch (...) {
    return error::make_task_error("");
  }
  return fetch_raised();
}

// On a blocking thread, with the interpreter lock: the outcome to the loop, to run in the
// caller's context.
void deliver(Ref& loop, Ref& future, Ref& context, std::function<Ref()>& build) {
  Ref value;
  try {
    if (is_cancelled(future.get())) return;
    const char* setter_name = "set_result";
    try {
      value = build();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      value = exception_from_current();
      setter_name = "set_exception";
    }
    Ref setter = call_frame::checked(PyObject_GetAttrString(future.get(), setter_name));
    Ref completer = call_frame::checked(PyCFunction_New(&kCompleteFuture, nullptr));
    Ref call_soon = call_frame::checked(PyObject_GetAttrString(loop.get(), "call_soon_threadsafe"));
    Ref positional = call_frame::checked(
        PyTuple_Pack(4, completer.get(), future.get(), setter.get(), value.get()));
    Ref keywords = call_frame::checked(Py_BuildValue("{s:O}", "context", context.get()));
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

void clear_report_turn_in_child() noexcept { report_turn.store(0); }

namespace awaitable_detail {

PendingFuture::PendingFuture() {
  Ref asyncio = call_frame::checked(PyImport_ImportModule("asyncio"));
  loop_ = call_frame::checked(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  // The caller's context variables, as asyncio keeps them for its own callbacks: the
  // completion and the done-callback run in them, not in whatever the loop thread has.
  Ref contextvars = call_frame::checked(PyImport_ImportModule("contextvars"));
  context_ = call_frame::checked(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
  future_ = call_frame::checked(PyObject_CallMethod(loop_.get(), "create_future", nullptr));
  auto* link = new CancelLink{};
  Ref capsule = Ref::steal(PyCapsule_New(link, kCancelLinkName, free_cancel_link));
  if (!capsule) {
    delete link;
    call_frame::throw_python_error();
  }
  link_ = link;
  Ref callback = call_frame::checked(PyCFunction_New(&kOnDone, capsule.get()));
  Ref add = call_frame::checked(PyObject_GetAttrString(future_.get(), "add_done_callback"));
  Ref positional = call_frame::checked(PyTuple_Pack(1, callback.get()));
  Ref keywords = call_frame::checked(Py_BuildValue("{s:O}", "context", context_.get()));
  call_frame::checked(PyObject_Call(add.get(), positional.get(), keywords.get()));
}

PendingFuture::~PendingFuture() {
  if (!linked_) return;
  (void)loop_.release();
  (void)future_.release();
  (void)context_.release();
}

bool PendingFuture::link(qor_sdk_wrapper::AsyncRuntime& runtime,
                         const std::shared_ptr<Cancel>& cancel) {
  link_->runtime = &runtime;
  link_->cancel = cancel;
  linked_ = true;
  return link_->cancelled;
}

void PendingFuture::complete_later(qor_sdk_wrapper::AsyncRuntime& runtime,
                                   std::function<Ref()> build) && {
  // Refused only while the runtime shuts down: the future is then never completed and kept.
  (void)runtime.spawn_blocking([pending = std::move(*this), build = std::move(build)]() mutable {
    call_frame::AcquireLock lock;
    deliver(pending.loop_, pending.future_, pending.context_, build);
    // The result and everything else, released with the lock held, here rather than in a
    // destructor: finalisers may run.
    build = nullptr;
    pending.future_.reset();
    pending.context_.reset();
    pending.loop_.reset();
    call_frame::apply_deferred_releases();
  });
}

qor_sdk_wrapper::AsyncRuntime& runtime_still_running(qor_sdk_wrapper::AsyncRuntime* found) {
  // Once shut down, the slot never holds a runtime again. A child forked meanwhile builds its
  // own runtime, at another address (the parent's record is never freed there): refused too.
  if (current_runtime() != found) {
    PyErr_SetString(PyExc_RuntimeError, "The async runtime has been shut down");
    call_frame::throw_python_error();
  }
  return *found;
}

}  // namespace awaitable_detail

}  // namespace qor_sdk
