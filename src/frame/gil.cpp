#include "src/frame/gil.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "sdk-wrapper/src/global.h"

namespace qor_sdk::call_frame {

namespace {

thread_local int t_lock_depth = 0;
// Calls of the module on this thread's stack, also those whose body has released the lock.
thread_local int t_frame_depth = 0;
thread_local bool t_wait_owed = false;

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

void release_ref(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (t_lock_depth > 0) {
    Py_DECREF(object);
    return;
  }
  DeferredReleases& list = deferred();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.objects.push_back(object);
}

void apply_deferred_releases() noexcept {
  DeferredReleases* list = g_deferred.load(std::memory_order_acquire);
  if (list == nullptr) return;
  std::vector<PyObject*> pending;
  {
    std::lock_guard<std::mutex> lock(list->mutex);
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

LockScope::LockScope() noexcept {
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
  if (taken_) PyGILState_Release(state_);
  if (wait) {
    while (!qor_sdk_wrapper::wait_final_exports(std::chrono::hours(1))) {
    }
  }
}

}  // namespace qor_sdk::call_frame
