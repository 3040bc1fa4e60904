#include "src/frame/gil.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "sdk-wrapper/src/global.h"

namespace qor_sdk::call_frame {

namespace {

thread_local int t_lock_depth = 0;
// Calls of the module on this thread's stack, also those whose body has released the lock.
thread_local int t_frame_depth = 0;
thread_local bool t_wait_owed = false;

// Last references this thread dropped while holding the lock, released at the end of its call.
thread_local std::vector<PyObject*> t_owed;

// Whether the deferred-release list may hold anything: the calls' entries and exits look here
// before they take the list's mutex.
std::atomic<bool> g_deferred_pending{false};

struct DeferredReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};

// Created on first use and never destroyed: threads may still queue releases at exit.
std::atomic<DeferredReleases*> g_deferred{nullptr};

DeferredReleases& deferred() {
  DeferredReleases* list = g_deferred.load(std::memory_order_acquire);
  if (list != nullptr) return *list;
  auto* created = new DeferredReleases();
  if (!g_deferred.compare_exchange_strong(list, created, std::memory_order_acq_rel)) {
    delete created;
    return *list;
  }
  return *created;
}

}  // namespace

bool holds_interpreter_lock() noexcept {
  // Compared, never dereferenced: the current thread state may belong to another thread.
#if PY_VERSION_HEX >= 0x030D0000
  PyThreadState* current = PyThreadState_GetUnchecked();
#else
  PyThreadState* current = _PyThreadState_UncheckedGet();
#endif
  return current != nullptr && current == PyGILState_GetThisThreadState();
}

void release_ref(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (t_lock_depth > 0 && holds_interpreter_lock()) {
    // Not the last reference: dropping it runs nothing.
    if (Py_REFCNT(object) > 1) {
      Py_DECREF(object);
      return;
    }
    try {
      t_owed.push_back(object);
      return;
    } catch (...) {
      // No memory to note it: the object is left alive rather than finalised here.
      return;
    }
  }
  DeferredReleases& list = deferred();
  std::lock_guard<std::mutex> lock(list.mutex);
  try {
    list.objects.push_back(object);
    g_deferred_pending.store(true, std::memory_order_release);
  } catch (...) {
    // As above.
  }
}

void apply_deferred_releases() {
  // A finaliser run here may drop references of its own (onto these lists): take the lists
  // first. If the thread is ended mid-way, the rest stays unreleased.
  if (!t_owed.empty()) {
    std::vector<PyObject*> owed;
    owed.swap(t_owed);
    for (PyObject* object : owed) Py_DECREF(object);
  }
  if (!g_deferred_pending.load(std::memory_order_acquire)) return;
  DeferredReleases* list = g_deferred.load(std::memory_order_acquire);
  if (list == nullptr) return;
  std::vector<PyObject*> pending;
  {
    std::lock_guard<std::mutex> lock(list->mutex);
    g_deferred_pending.store(false, std::memory_order_relaxed);
    if (list->objects.empty()) return;
    pending.swap(list->objects);
  }
  for (PyObject* object : pending) Py_DECREF(object);
}

int lock_depth() noexcept { return t_lock_depth; }

void owe_final_export_wait() noexcept { t_wait_owed = true; }

bool take_owed_wait() noexcept {
  if (t_frame_depth != 1 || !t_wait_owed) return false;
  t_wait_owed = false;
  return true;
}

void lock_deferred_releases_for_fork() noexcept { deferred().mutex.lock(); }

void unlock_deferred_releases_after_fork() noexcept { deferred().mutex.unlock(); }

LockScope::LockScope() {
  ++t_lock_depth;
  ++t_frame_depth;
  apply_deferred_releases();
}

LockScope::~LockScope() {
  --t_frame_depth;
  --t_lock_depth;
}

AllowThreads::AllowThreads() noexcept : saved_depth_(t_lock_depth) {
  t_lock_depth = 0;
  state_ = PyEval_SaveThread();
}

AllowThreads::~AllowThreads() noexcept(false) {
  PyEval_RestoreThread(state_);
  t_lock_depth = saved_depth_;
  apply_deferred_releases();
}

// A thread inside a call of the module that has not released the lock holds it already; taking
// it again through the thread-state API is needless there, so only the depth is counted.
AcquireLock::AcquireLock() : taken_(t_lock_depth == 0) {
  if (taken_) state_ = PyGILState_Ensure();
  ++t_lock_depth;
  ++t_frame_depth;
  apply_deferred_releases();
}

AcquireLock::~AcquireLock() {
  // Only a thread that took the lock here can be at its outermost call (a runtime or pool
  // thread): once the lock is let go, the wait touches no Python object and answers no signal
  // (handlers run on the main thread only).
  const bool wait = take_owed_wait();
  --t_frame_depth;
  --t_lock_depth;
  // A thread the interpreter is ending (a forced unwind from inside the guard) holds no lock to
  // give back and makes no wait; the thread state is the interpreter's to discard.
  if (taken_ && !holds_interpreter_lock()) return;
  if (taken_) PyGILState_Release(state_);
  if (wait) qor_sdk_wrapper::wait_final_exports_to_end();
}

}  // namespace qor_sdk::call_frame
