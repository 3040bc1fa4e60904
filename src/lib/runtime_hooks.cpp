// Test hooks of the async runtime and the worker pool (see src/lib/testing.h).

#include <Python.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "sdk-wrapper/src/fault.h"
#include "sdk-wrapper/src/processor_async.h"
#include "src/frame/frame.h"
#include "src/lib/runtime.h"
#include "src/lib/testing.h"

namespace qor_sdk {

namespace {

using call_frame::Ref;

std::chrono::duration<double> seconds_arg(double seconds) {
  return std::chrono::duration<double>(seconds > 0 ? seconds : 0);
}

// runtime_alive(): whether the runtime slot holds a runtime.
PyObject* runtime_alive(PyObject*, PyObject*) {
  return call_frame::call([] { return Ref::steal(PyBool_FromLong(current_runtime() != nullptr)); });
}

// runtime_spawn_blocking(seconds, path): a blocking task that writes "started" to path, sleeps,
// then writes "done" to it.
PyObject* runtime_spawn_blocking(PyObject*, PyObject* args) {
  return call_frame::call([args] {
    double seconds = 0;
    const char* path = nullptr;
    if (!PyArg_ParseTuple(args, "ds", &seconds, &path)) call_frame::throw_python_error();
    std::string target(path);
    bool queued = runtime_for_call().spawn_blocking([seconds, target] {
      std::ofstream(target) << "started";
      std::this_thread::sleep_for(seconds_arg(seconds));
      std::ofstream(target) << "done";
    });
    if (!queued) qor_sdk_wrapper::fault("the runtime refused a blocking task");
    return call_frame::none();
  });
}

// runtime_hold_behind_sleeper(obj, seconds): occupies the workers' queue with a task that sleeps,
// then queues a task holding a reference to obj. Shut down meanwhile, the runtime drops the
// second task, and with it the reference.
PyObject* runtime_hold_behind_sleeper(PyObject*, PyObject* args) {
  return call_frame::call([args] {
    PyObject* object = nullptr;
    double seconds = 0;
    if (!PyArg_ParseTuple(args, "Od", &object, &seconds)) call_frame::throw_python_error();
    qor_sdk_wrapper::AsyncRuntime& runtime = runtime_for_call();
    for (std::size_t i = 0; i < runtime.worker_count(); ++i) {
      asio::post(runtime.executor(),
                 [seconds] { std::this_thread::sleep_for(seconds_arg(seconds)); });
    }
    auto held = std::make_shared<Ref>(Ref::borrow(object));
    asio::post(runtime.executor(), [held] {});
    return call_frame::none();
  });
}

// worker_pool_threads(): the process-wide worker pool's thread count, building it as the
// first asynchronous call does.
PyObject* worker_pool_threads(PyObject*, PyObject*) {
  return call_frame::call([] {
    const std::size_t threads = call_frame::without_lock([] {
      try {
        return qor_sdk_wrapper::processor_async::pool().thread_count();
      } catch (const qor_sdk_wrapper::processor_async::PoolBuildError& e) {
        qor_sdk_wrapper::fault(e.what());
      }
    });
    return Ref::steal(PyLong_FromSize_t(threads));
  });
}

// worker_pool_idle(): whether the process-wide worker pool has no job queued or running (true
// when it was never built).
PyObject* worker_pool_idle(PyObject*, PyObject*) {
  return call_frame::call([] {
    namespace pa = qor_sdk_wrapper::processor_async;
    return Ref::steal(PyBool_FromLong(!pa::pool_built() || pa::pool().idle()));
  });
}

PyMethodDef kRuntimeHooks[] = {
    {"runtime_alive", runtime_alive, METH_NOARGS, nullptr},
    {"runtime_spawn_blocking", runtime_spawn_blocking, METH_VARARGS, nullptr},
    {"runtime_hold_behind_sleeper", runtime_hold_behind_sleeper, METH_VARARGS, nullptr},
    {"worker_pool_threads", worker_pool_threads, METH_NOARGS, nullptr},
    {"worker_pool_idle", worker_pool_idle, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_runtime_test_hooks(PyObject* hooks) {
  if (PyModule_AddFunctions(hooks, kRuntimeHooks) < 0) call_frame::throw_python_error();
}

}  // namespace qor_sdk
