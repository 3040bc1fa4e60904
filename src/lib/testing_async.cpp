// Test hooks of the asynchronous classes (see src/lib/testing.h): a probe on every pool job
// around its core call (counts, overlaps on one object, jobs held back or made to fault), the
// waiters of an object's lock, a watch on whether an object's core record still exists, and a
// hold on the completions that pool threads make.

#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk-wrapper/src/async_objects.h"
#include "sdk-wrapper/src/fault.h"
#include "sdk-wrapper/src/pending_op.h"
#include "sdk-wrapper/src/threads.h"
#include "src/frame/args.h"
#include "src/frame/classes.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/lib/testing.h"
#include "src/processor_async/processor_async.h"
#include "src/vad_async/vad_async.h"

namespace qor_sdk {

namespace {

using call_frame::Ref;
namespace pa = qor_sdk_wrapper::processor_async;

// A held job waits at most this long, so that a failing test cannot hang the suite.
constexpr auto kParkLimit = std::chrono::seconds(30);

class Probe final : public pa::JobObserver {
 public:
  void entering(const void* record) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    int now = ++in_core_[record];
    if (now > max_overlap_) max_overlap_ = now;
    if (!fault_text_.empty()) {
      std::string text = std::move(fault_text_);
      fault_text_.clear();
      --in_core_[record];
      lock.unlock();
      qor_sdk_wrapper::fault(std::move(text));
    }
    if (to_park_ > 0) {
      --to_park_;
      ++parked_;
      changed_.notify_all();
      const long generation = release_generation_;
      changed_.wait_for(lock, kParkLimit, [&] { return release_generation_ != generation; });
      --parked_;
    }
  }
  void left(const void* record) override {
    std::lock_guard lock(mutex_);
    --in_core_[record];
  }

  void reset() {
    std::lock_guard lock(mutex_);
    calls_ = 0;
    max_overlap_ = 0;
    in_core_.clear();
  }
  void park(int jobs) {
    std::lock_guard lock(mutex_);
    to_park_ += jobs;
  }
  void release() {
    std::lock_guard lock(mutex_);
    to_park_ = 0;
    ++release_generation_;
    changed_.notify_all();
  }
  void fault_next(std::string text) {
    std::lock_guard lock(mutex_);
    fault_text_ = std::move(text);
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int max_overlap() {
    std::lock_guard lock(mutex_);
    return max_overlap_;
  }
  int parked() {
    std::lock_guard lock(mutex_);
    return parked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  int max_overlap_ = 0;
  std::map<const void*, int> in_core_;
  int to_park_ = 0;
  int parked_ = 0;
  long release_generation_ = 0;
  std::string fault_text_;
};

// Leaked: pool threads may still report to it at exit.
Probe& probe() {
  static Probe* p = [] {
    auto* made = new Probe();
    pa::set_job_observer(made);
    return made;
  }();
  return *p;
}

// An object's lock cell: a type-erased reference and its count of waiting calls.
struct CellView {
  std::shared_ptr<void> cell;
  std::function<std::size_t()> waiting;
};

template <class Fields>
CellView view_of(PyObject* object) {
  auto cell = call_frame::instance<Fields>(object)->fields.object.cell();
  return {cell, [cell] { return cell->waiting(); }};
}

CellView cell_of(PyObject* object) {
  if (Py_IS_TYPE(object, processor_async::processor_async_class().get())) {
    return view_of<processor_async::ProcessorAsyncFields>(object);
  }
  if (Py_IS_TYPE(object, vad_async::vad_async_class().get())) {
    return view_of<vad_async::VadAsyncFields>(object);
  }
  PyErr_SetString(PyExc_TypeError, "expected a ProcessorAsync or VadAsync object");
  call_frame::throw_python_error();
}

// probe_reset(): installs the probe (once) and clears its counts.
PyObject* probe_reset(PyObject*, PyObject*) {
  return call_frame::call([] {
    probe().reset();
    return call_frame::none();
  });
}

// probe_counts(): (core calls, most calls of one object in the core at once) since the reset.
PyObject* probe_counts(PyObject*, PyObject*) {
  return call_frame::call([] {
    return call_frame::checked(Py_BuildValue("(ii)", probe().calls(), probe().max_overlap()));
  });
}

// park_jobs(n): the next n jobs wait before their core call until release_jobs().
PyObject* park_jobs(PyObject*, PyObject* count) {
  return call_frame::call([count] {
    long n = PyLong_AsLong(count);
    if (n == -1 && PyErr_Occurred()) call_frame::throw_python_error();
    probe().park(static_cast<int>(n));
    return call_frame::none();
  });
}

PyObject* parked_jobs(PyObject*, PyObject*) {
  return call_frame::call([] { return Ref::steal(PyLong_FromLong(probe().parked())); });
}

PyObject* release_jobs(PyObject*, PyObject*) {
  return call_frame::call([] {
    probe().release();
    return call_frame::none();
  });
}

// release_jobs_when_waited_for(obj, n=1): releases the held jobs from a thread of its own once
// n calls wait for obj's lock, for tests whose own thread then blocks with the interpreter lock.
PyObject* release_jobs_when_waited_for(PyObject*, PyObject* args) {
  return call_frame::call([args] {
    PyObject* object = nullptr;
    Py_ssize_t count = 1;
    if (!PyArg_ParseTuple(args, "O|n", &object, &count)) call_frame::throw_python_error();
    std::function<std::size_t()> waiting = cell_of(object).waiting;
    const auto wanted = static_cast<std::size_t>(count > 0 ? count : 1);
    std::thread([waiting, wanted] {
      auto deadline = std::chrono::steady_clock::now() + kParkLimit;
      while (waiting() < wanted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      probe().release();
    }).detach();
    return call_frame::none();
  });
}

// fault_next_job(text): the next job ends in a fault with that text before its core call.
PyObject* fault_next_job(PyObject*, PyObject* text) {
  return call_frame::call([text] {
    probe().fault_next(call_frame::to_text(text));
    return call_frame::none();
  });
}

// lock_waiters(obj): the calls waiting for obj's lock.
PyObject* lock_waiters(PyObject*, PyObject* object) {
  return call_frame::call(
      [object] { return Ref::steal(PyLong_FromSize_t(cell_of(object).waiting())); });
}

std::mutex g_watch_mutex;
std::vector<std::weak_ptr<void>> g_watched;  // leaked with the process

// watch_record(obj): from now on, watched_records() counts obj's record while it exists.
PyObject* watch_record(PyObject*, PyObject* object) {
  return call_frame::call([object] {
    std::weak_ptr<void> cell = cell_of(object).cell;
    std::lock_guard lock(g_watch_mutex);
    g_watched.push_back(std::move(cell));
    return call_frame::none();
  });
}

PyObject* watched_records(PyObject*, PyObject*) {
  return call_frame::call([] {
    std::lock_guard lock(g_watch_mutex);
    long alive = 0;
    for (const auto& w : g_watched) alive += w.expired() ? 0 : 1;
    return Ref::steal(PyLong_FromLong(alive));
  });
}

// Completions that pool threads make (replies, lock grants) held before they are delivered, so
// that they meet the runtime's shutdown: hold_pool_completions() arms the hold,
// held_pool_completions() counts the threads waiting in it, release_pool_completions() lets
// them go. Leaked: pool threads may wait in it at exit.
class CompletionHold {
 public:
  static CompletionHold& get() {
    static CompletionHold* hold = new CompletionHold();
    return *hold;
  }
  void arm() {
    qor_sdk_wrapper::detail::set_completion_hook(&CompletionHold::wait_if_pool_thread);
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }
  int held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  static void wait_if_pool_thread() {
    if (!qor_sdk_wrapper::current_thread_name().starts_with(pa::kPoolThreadPrefix)) return;
    CompletionHold& hold = get();
    std::unique_lock lock(hold.mutex_);
    if (!hold.armed_) return;
    ++hold.held_;
    hold.changed_.wait_for(lock, kParkLimit, [&] { return !hold.armed_; });
    --hold.held_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  int held_ = 0;
};

PyObject* hold_pool_completions(PyObject*, PyObject*) {
  return call_frame::call([] {
    CompletionHold::get().arm();
    return call_frame::none();
  });
}

PyObject* held_pool_completions(PyObject*, PyObject*) {
  return call_frame::call([] { return Ref::steal(PyLong_FromLong(CompletionHold::get().held())); });
}

PyObject* release_pool_completions(PyObject*, PyObject*) {
  return call_frame::call([] {
    CompletionHold::get().release();
    return call_frame::none();
  });
}

PyMethodDef kAsyncHooks[] = {
    {"probe_reset", probe_reset, METH_NOARGS, nullptr},
    {"probe_counts", probe_counts, METH_NOARGS, nullptr},
    {"park_jobs", park_jobs, METH_O, nullptr},
    {"parked_jobs", parked_jobs, METH_NOARGS, nullptr},
    {"release_jobs", release_jobs, METH_NOARGS, nullptr},
    {"release_jobs_when_waited_for", release_jobs_when_waited_for, METH_VARARGS, nullptr},
    {"fault_next_job", fault_next_job, METH_O, nullptr},
    {"lock_waiters", lock_waiters, METH_O, nullptr},
    {"watch_record", watch_record, METH_O, nullptr},
    {"watched_records", watched_records, METH_NOARGS, nullptr},
    {"hold_pool_completions", hold_pool_completions, METH_NOARGS, nullptr},
    {"held_pool_completions", held_pool_completions, METH_NOARGS, nullptr},
    {"release_pool_completions", release_pool_completions, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_async_test_hooks(PyObject* hooks) {
  if (PyModule_AddFunctions(hooks, kAsyncHooks) < 0) call_frame::throw_python_error();
}

}  // namespace qor_sdk
