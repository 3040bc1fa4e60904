#pragma once
// The awaitable calls of the module's asynchronous methods (ProcessorAsync, VadAsync,
// Model.download_async): an asyncio future on the caller's running loop, a task on the
// module's runtime that works for it, the future's cancellation reaching that task, and the
// completion delivered to the loop.
//
// Threads: the method body runs on the caller's thread with the interpreter lock; the task runs
// on a runtime worker and never takes the interpreter lock (a worker that waited for it could
// hold up a caller that holds it and waits for an object's lock, see sdk-wrapper/src/
// async_call.h); the Python result is built and handed to the loop on a blocking thread of the
// runtime, which takes the lock for that.

#include <Python.h>

#include <asio.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "sdk-wrapper/src/async_runtime.h"
#include "src/frame/ref.h"
#include "src/lib/runtime.h"

namespace qor_sdk {

namespace awaitable_detail {

// What a cancelled future asks of its task. Its strand is the task's, so the cancellation is
// emitted where the task runs and never concurrently with it. Only runtime threads and code
// that has checked, with the interpreter lock, that the runtime is still running hold it
// strongly: a strand must not outlive its runtime.
struct Cancel {
  explicit Cancel(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  bool finished = false;  // touched on the strand only
};

struct CancelLink;

// The caller's loop and future.
class PendingFuture {
 public:
  // On the caller's thread: the running loop (the RuntimeError of get_running_loop propagates
  // when there is none), a new future of it, and a done-callback on the future that will send
  // a cancellation to the task given by link(). Runs Python code (the loop's own methods, which
  // a loop may override): the interpreter lock may be let go meanwhile.
  PendingFuture();
  PendingFuture(PendingFuture&&) = default;
  PendingFuture& operator=(PendingFuture&&) = delete;
  // A future whose completion was never delivered (the runtime shut down first, dropping its
  // task or the completion) is kept for good, with its loop and context: releasing it would
  // let the collector finalise the asyncio task that awaits it at exit, whose report may wait
  // for a lock held by a thread the interpreter has already stopped. It is never completed.
  ~PendingFuture();

  PyObject* future() const noexcept { return future_.get(); }

  // With the interpreter lock held and no Python code run since the caller found `runtime`
  // running: the done-callback now cancels `cancel`'s task of `runtime`. Returns true when the
  // future was cancelled already (the caller then cancels the task itself).
  bool link(qor_sdk_wrapper::AsyncRuntime& runtime, const std::shared_ptr<Cancel>& cancel);

  // On a runtime worker: hands the completion to a blocking thread, which takes the interpreter
  // lock and, unless the future was cancelled, calls `build` and sets its result (or the
  // exception it throws) on the future through the loop's call_soon_threadsafe, in the
  // caller's context. A Python error or SdkError becomes its exception; any other failure (a
  // fault of the task or of its pool job) an AsyncTaskError. A completion the loop refuses (a
  // closed loop) is reported once to sys.excepthook; the future then stays pending.
  // Whatever the completion holds is released with the lock held.
  void complete_later(qor_sdk_wrapper::AsyncRuntime& runtime,
                      std::function<call_frame::Ref()> build) &&;

 private:
  call_frame::Ref loop_;
  call_frame::Ref future_;
  call_frame::Ref context_;     // the caller's contextvars context, copied at the call
  CancelLink* link_ = nullptr;  // owned by the done-callback, which the future holds
  bool linked_ = false;         // a task was to complete it
};

// The runtime found by `runtime_for_call()` before Python code ran, if it still runs; else
// RuntimeError as runtime_for_call() raises it. `shutdown_runtime` may have run (and freed
// it) while the lock was let go: the caller must not touch it before asking.
qor_sdk_wrapper::AsyncRuntime& runtime_still_running(qor_sdk_wrapper::AsyncRuntime* found);

}  // namespace awaitable_detail

// Fork handler in the child: a report of an undeliverable outcome that a thread of the parent
// was making is not the child's, and the child's own reports must not wait for it.
void clear_report_turn_in_child() noexcept;

// Starts `work` as a task of the module's runtime and returns the future it completes:
// `to_python(value)` is its result; an exception thrown by the task becomes the future's: the
// mapped class of an SdkError, or AsyncTaskError for a fault. Cancelling the future cancels the task at
// the operation it is waiting for. The caller holds the interpreter lock.
template <class T, class ToPython>
call_frame::Ref spawn_awaitable(asio::awaitable<T> work, ToPython to_python) {
  qor_sdk_wrapper::AsyncRuntime* found = &runtime_for_call();
  awaitable_detail::PendingFuture pending;
  // From here on the lock is held and no Python code runs until the task is spawned, so
  // `shutdown_runtime` cannot free the runtime under this call.
  qor_sdk_wrapper::AsyncRuntime& runtime = awaitable_detail::runtime_still_running(found);
  auto cancel = std::make_shared<awaitable_detail::Cancel>(asio::make_strand(runtime.executor()));
  const bool cancelled = pending.link(runtime, cancel);
  call_frame::Ref future = call_frame::Ref::borrow(pending.future());
  asio::co_spawn(
      cancel->strand, std::move(work),
      asio::bind_cancellation_slot(
          cancel->signal.slot(), [pending = std::move(pending), cancel, runtime = &runtime,
                                  to_python](std::exception_ptr error, T value) mutable {
            cancel->finished = true;
            std::move(pending).complete_later(
                *runtime,
                [error, value = std::move(value), to_python]() mutable -> call_frame::Ref {
                  if (error) std::rethrow_exception(error);
                  return to_python(std::move(value));
                });
          }));
  if (cancelled) {
    asio::post(cancel->strand, [cancel] {
      if (!cancel->finished) cancel->signal.emit(asio::cancellation_type::terminal);
    });
  }
  return future;
}

}  // namespace qor_sdk
