#include "src/lib/runtime.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <string>

#include "model-downloader/src/library_use.h"
#include "sdk-wrapper/src/processor_async.h"
#include "sdk-wrapper/src/thread_count.h"
#include "src/frame/frame.h"
#include "src/frame/signals.h"
#include "src/lib/awaitable.h"

namespace qor_sdk {

namespace {

using call_frame::Ref;

// The runtime slot: null before the first execution builds the runtime and again after
// `shutdown_runtime`. It owns the runtime record.
std::atomic<qor_sdk_wrapper::AsyncRuntime*> runtime_slot{nullptr};

// Set once `shutdown_runtime` has emptied the slot. A later execution (a re-import during
// finalisation) builds no new runtime: its threads would never be joined.
std::atomic<bool> runtime_shut_down{false};

// Worker threads of the runtime as it was built, for the runtime a forked child builds.
std::atomic<std::uint64_t> runtime_workers{1};

// Set in a child process forked while the runtime existed: the next use builds the child's own.
std::atomic<bool> rebuild_in_child{false};

// Whether this process was forked from a thread that was not its parent's first one (or from a
// process that was): all its threads that run Python may then end without ending the process,
// and no exit handler stops the runtime. Its runtime and pool threads end once no other thread
// is left, instead of keeping the process alive.
std::atomic<bool> forked_from_side_thread{false};
std::atomic<bool> forking_from_side_thread{false};  // set by the fork's prepare handler

qor_sdk_wrapper::AsyncRuntime* build_runtime(std::uint64_t threads) {
  const bool orphan_watch = forked_from_side_thread.load();
  try {
    return new qor_sdk_wrapper::AsyncRuntime(qor_sdk_wrapper::AsyncRuntime::Options{
        .worker_threads = threads,
        .stop_when_orphaned = orphan_watch,
        .on_orphaned = qor_sdk_wrapper::processor_async::stop_pool_threads});
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "Failed to build the async runtime: %s", e.what());
    call_frame::throw_python_error();
  }
}

// A fork copies the runtime record but none of its threads. The child leaves the parent's
// runtime alone, leaked on purpose: joining threads that do not exist in the child crashes and
// destroying a condition variable with waiters hangs. Only atomics and the deferred-release
// mutex are touched here; the interpreter is not yet ready for use in the child.
void prepare_fork() noexcept {
  call_frame::lock_deferred_releases_for_fork();
  forking_from_side_thread.store(forked_from_side_thread.load() || gettid() != getpid());
}

void forget_runtime_in_child() noexcept {
  forked_from_side_thread.store(forking_from_side_thread.load());
  if (runtime_slot.exchange(nullptr) != nullptr) rebuild_in_child.store(true);
  clear_report_turn_in_child();
  call_frame::main_thread_is_this_one();
  call_frame::unlock_deferred_releases_after_fork();
}

void register_fork_handlers() {
  static const int registered = pthread_atfork(
      prepare_fork, call_frame::unlock_deferred_releases_after_fork, forget_runtime_in_child);
  if (registered != 0) {
    PyErr_SetString(PyExc_RuntimeError, "Failed to register the fork handlers of qor_sdk");
    call_frame::throw_python_error();
  }
}

PyObject* shutdown_runtime(PyObject*, PyObject*) {
  return call_frame::call([] {
    // Also in a forked child that has not yet built its own runtime: none is built after this.
    runtime_shut_down.store(true);
    // Downloads in flight (download_async's blocking tasks among them) end now instead of at
    // their time-outs, and none starts any more: the process is exiting.
    qor_model_downloader::stop_downloads();
    qor_sdk_wrapper::AsyncRuntime* runtime = runtime_slot.exchange(nullptr);
    if (runtime == nullptr) return call_frame::none();
    // Runtime threads finishing a completion need the interpreter lock: wait without it.
    // Taking it back applies the releases that dropped tasks deferred.
    call_frame::without_lock([runtime] {
      runtime->shutdown();
      delete runtime;
    });
    return call_frame::none();
  });
}

constexpr char kShutdownRuntimeDoc[] =
    "shutdown_runtime()\n--\n\n"
    "Shuts down the async runtime and joins all of its worker and blocking threads.\n"
    "\n"
    "Registered with atexit so that it runs at the very start of interpreter finalisation,\n"
    "while the interpreter and every thread state are still fully alive. Asynchronous calls\n"
    "are completed on runtime threads that take the interpreter lock to resolve their asyncio\n"
    "future and then release the Python objects the call captured; a completion still in\n"
    "flight while the interpreter is being torn down would touch freed interpreter state and\n"
    "crash the process. Joining every runtime thread here, with the interpreter lock released\n"
    "so that such a completion can finish, guarantees that no runtime thread touches Python\n"
    "after this function returns.";

PyMethodDef shutdown_runtime_def = {"shutdown_runtime", shutdown_runtime, METH_NOARGS,
                                    kShutdownRuntimeDoc};

// Registers shutdown_runtime, bound to `module`, with atexit.
void register_shutdown(PyObject* module) {
  Ref atexit = call_frame::checked(PyImport_ImportModule("atexit"));
  Ref module_name = call_frame::checked(PyModule_GetNameObject(module));
  Ref function =
      call_frame::checked(PyCFunction_NewEx(&shutdown_runtime_def, module, module_name.get()));
  Ref name = call_frame::checked(PyUnicode_FromString("register"));
  PyObject* args[] = {atexit.get(), function.get()};
  call_frame::checked(
      PyObject_VectorcallMethod(name.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace

int ensure_runtime(PyObject* module) {
  return call_frame::call_status([module] {
    std::uint64_t threads = qor_sdk_wrapper::runtime_thread_count_from_env();
    if (runtime_slot.load() != nullptr || runtime_shut_down.load() || rebuild_in_child.load()) {
      return;
    }
    register_fork_handlers();

    qor_sdk_wrapper::AsyncRuntime* runtime = build_runtime(threads);
    // Registered before the runtime is published: if registering fails, the runtime is taken
    // down again and a later import starts over, instead of leaving a runtime that nothing
    // would join at exit.
    try {
      register_shutdown(module);
    } catch (...) {
      {
        call_frame::AllowThreads unlocked;
        runtime->shutdown();
        delete runtime;
      }
      throw;
    }
    runtime_workers.store(threads);
    runtime_slot.store(runtime);
  });
}

qor_sdk_wrapper::AsyncRuntime* current_runtime() {
  if (qor_sdk_wrapper::AsyncRuntime* runtime = runtime_slot.load()) return runtime;
  // The interpreter lock serialises this: one caller builds, later ones find it in the slot.
  if (!rebuild_in_child.load() || runtime_shut_down.load()) return nullptr;
  qor_sdk_wrapper::AsyncRuntime* runtime = build_runtime(runtime_workers.load());
  rebuild_in_child.store(false);
  runtime_slot.store(runtime);
  return runtime;
}

qor_sdk_wrapper::AsyncRuntime& runtime_for_call() {
  qor_sdk_wrapper::AsyncRuntime* runtime = current_runtime();
  if (runtime == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "The async runtime has been shut down");
    call_frame::throw_python_error();
  }
  return *runtime;
}

}  // namespace qor_sdk
