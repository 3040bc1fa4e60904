#include "sdk-wrapper/src/processor_async.h"

#include <pthread.h>

#include <atomic>
#include <exception>

#include "sdk-wrapper/src/async_runtime.h"
#include "sdk-wrapper/src/thread_count.h"

namespace qor_sdk_wrapper::processor_async {

WorkerPool::WorkerPool(std::size_t threads, const ThreadFactory& factory) {
  threads_ = start_thread_group(
      std::max<std::size_t>(threads, 1), factory,
      [](std::size_t index) { return kPoolThreadPrefix + std::to_string(index); },
      [this](std::size_t) { thread_main(); },
      [this] {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        ready_.notify_all();
      });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
  }
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::spawn(Task job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void WorkerPool::thread_main() {
  std::unique_lock lock(mutex_);
  while (true) {
    ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;  // stopping, nothing left to run
    Task job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      report_thread_fault(e.what());
    } catch (...) {
      report_thread_fault("unknown error");
    }
    job = Task();
    lock.lock();
    --running_;
  }
}

void WorkerPool::stop_threads() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  ready_.notify_all();
}

bool WorkerPool::idle() {
  std::lock_guard lock(mutex_);
  return queue_.empty() && running_ == 0;
}

namespace {

std::mutex pool_mutex;
// Leaked on purpose: pool threads may run until the very end of the process.
std::atomic<WorkerPool*> the_pool{nullptr};

// A fork copies the pool record but none of its threads. The pool's mutex is held across the
// fork so that the child never inherits it locked by a thread it does not have; the child then
// forgets the parent's pool without touching it (joining threads that do not exist crashes,
// destroying a condition variable that has waiters hangs) and builds its own at its first use.
void lock_pool_for_fork() noexcept { pool_mutex.lock(); }
void unlock_pool_after_fork() noexcept { pool_mutex.unlock(); }
void forget_pool_in_child() noexcept {
  the_pool.store(nullptr, std::memory_order_release);
  pool_mutex.unlock();
}

void register_fork_handlers() {
  static const int registered =
      pthread_atfork(lock_pool_for_fork, unlock_pool_after_fork, forget_pool_in_child);
  (void)registered;  // without the handlers a forked child only misses a rebuilt pool
}

}  // namespace

WorkerPool& pool() { return pool(default_thread_factory()); }

WorkerPool& pool(const ThreadFactory& factory) {
  if (WorkerPool* built = the_pool.load(std::memory_order_acquire)) return *built;
  register_fork_handlers();
  std::lock_guard lock(pool_mutex);
  if (WorkerPool* built = the_pool.load(std::memory_order_acquire)) return *built;
  try {
    WorkerPool* built = new WorkerPool(pool_thread_count_from_env(), factory);
    the_pool.store(built, std::memory_order_release);
    return *built;
  } catch (const std::exception& e) {
    throw PoolBuildError(std::string("failed to build qor thread pool: ") + e.what());
  }
}

bool pool_built() { return the_pool.load(std::memory_order_acquire) != nullptr; }

void stop_pool_threads() {
  if (WorkerPool* built = the_pool.load(std::memory_order_acquire)) built->stop_threads();
}

}  // namespace qor_sdk_wrapper::processor_async
