#include "sdk-wrapper/src/async_runtime.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string_view>

namespace qor_sdk_wrapper {

namespace {

// Runs `task`, reporting a fault instead of letting it end the process. A forced unwind (the
// interpreter ending a thread that takes its lock during finalisation) is not a fault: it
// passes on to the thread's start.
template <class F>
void run_guarded(F&& task) {
  try {
    task();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    report_thread_fault(e.what());
  } catch (...) {
    report_thread_fault("unknown error");
  }
}

}  // namespace

void report_thread_fault(const char* what) {
  std::string name = thread_name_for_reports();
  std::fprintf(stderr, "qor_sdk: a task on thread '%s' failed: %s\n", name.c_str(), what);
  std::fflush(stderr);
}

AsyncRuntime::AsyncRuntime(Options options)
    : options_(std::move(options)), context_(std::make_unique<asio::io_context>()) {
  work_.emplace(context_->get_executor());
  asio::io_context* context = context_.get();
  const std::string name = options_.thread_name;
  try {
    workers_ = start_thread_group(
        std::max<std::uint64_t>(options_.worker_threads, 1), options_.thread_factory,
        [name](std::size_t) { return name; },
        [context](std::size_t) {
          // run() returns once the context is stopped; after a reported fault, keep serving.
          do {
            run_guarded([context] { context->run(); });
          } while (!context->stopped());
        },
        [context] { context->stop(); });
  } catch (...) {
    work_.reset();
    context_.reset();
    throw;
  }
  if (options_.stop_when_orphaned) {
    orphan_timer_.emplace(*context_);
    watch_for_orphaning();
  }
}

void AsyncRuntime::watch_for_orphaning() {
  orphan_timer_->expires_after(options_.orphan_check_interval);
  orphan_timer_->async_wait([this](std::error_code ec) {
    if (ec) return;  // shut down
    if (!only_own_threads_alive()) {
      watch_for_orphaning();
      return;
    }
    // Nothing is left that could use the runtime: its threads end, the blocking ones after
    // the tasks they have, so that they keep the process alive no longer. The record stays.
    if (options_.on_orphaned) options_.on_orphaned();
    {
      std::lock_guard lock(blocking_mutex_);
      orphaned_ = true;
      blocking_ready_.notify_all();
    }
    context_->stop();
  });
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

asio::io_context::executor_type AsyncRuntime::executor() { return context_->get_executor(); }

std::size_t AsyncRuntime::blocking_thread_count() {
  std::unique_lock lock(blocking_mutex_);
  return blocking_threads_.size() - finished_blocking_.size();
}

void AsyncRuntime::reap_finished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::list<std::thread>::iterator> finished = std::move(finished_blocking_);
  finished_blocking_.clear();
  std::list<std::thread> ended;
  for (auto it : finished) ended.splice(ended.end(), blocking_threads_, it);
  lock.unlock();
  // These threads have left their loop; joining them waits only for their last instructions.
  for (std::thread& t : ended) t.join();
  lock.lock();
}

bool AsyncRuntime::spawn_blocking(Task task) {
  std::unique_lock lock(blocking_mutex_);
  if (shut_down_) {
    lock.unlock();
    return false;  // `task` is dropped here, outside the lock
  }
  if (!finished_blocking_.empty()) reap_finished(lock);
  if (shut_down_) {
    lock.unlock();
    return false;
  }
  blocking_queue_.push_back(std::move(task));
  if (idle_blocking_ >= blocking_queue_.size()) {
    blocking_ready_.notify_one();
    return true;
  }
  if (blocking_threads_.size() >= options_.max_blocking_threads) return true;  // waits its turn
  auto self = blocking_threads_.emplace(blocking_threads_.end());
  try {
    *self = options_.thread_factory([this, self] { blocking_thread_main(self); });
    name_thread(*self, options_.thread_name);
  } catch (...) {
    blocking_threads_.erase(self);
    if (!blocking_threads_.empty()) return true;  // a running thread will take it later
    Task dropped = std::move(blocking_queue_.back());
    blocking_queue_.pop_back();
    lock.unlock();
    return false;
  }
  return true;
}

void AsyncRuntime::blocking_thread_main(std::list<std::thread>::iterator self) {
  note_own_thread();
  set_current_thread_name(options_.thread_name);
  std::unique_lock lock(blocking_mutex_);
  while (true) {
    if (blocking_queue_.empty() && !shut_down_ && !orphaned_) {
      ++idle_blocking_;
      bool woken = blocking_ready_.wait_for(lock, options_.blocking_keep_alive, [&] {
        return !blocking_queue_.empty() || shut_down_ || orphaned_;
      });
      --idle_blocking_;
      if (!woken) break;  // idle for the whole keep-alive time
    }
    if (blocking_queue_.empty()) break;  // shut down or orphaned
    Task task = std::move(blocking_queue_.front());
    blocking_queue_.pop_front();
    lock.unlock();
    run_guarded(task);
    task = Task();  // its captures are released before the lock is taken again
    lock.lock();
  }
  if (!shut_down_) finished_blocking_.push_back(self);
}

void AsyncRuntime::shutdown() {
  std::deque<Task> not_started;
  {
    std::lock_guard lock(blocking_mutex_);
    if (shut_down_ || !context_) return;
    shut_down_ = true;
    not_started = std::move(blocking_queue_);
    blocking_queue_.clear();
    blocking_ready_.notify_all();
  }
  not_started.clear();

  const std::thread::id me = std::this_thread::get_id();
  auto join = [me](std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == me) {
      t.detach();  // shut down from one of our own threads: it cannot wait for itself
    } else {
      t.join();
    }
  };

  work_.reset();
  context_->stop();
  for (std::thread& t : workers_) join(t);

  // Running blocking tasks finish first; idle threads see the shutdown and leave.
  std::list<std::thread> blocking;
  {
    std::lock_guard lock(blocking_mutex_);
    blocking = std::move(blocking_threads_);
    blocking_threads_.clear();
    finished_blocking_.clear();
  }
  for (std::thread& t : blocking) join(t);

  // Destroying the context destroys every task it still holds and abandons the waits of
  // asynchronous primitives that would have resumed on it.
  orphan_timer_.reset();
  context_.reset();
}

}  // namespace qor_sdk_wrapper
