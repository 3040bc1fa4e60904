#include "core/qor-sdk-telemetry/src/backend.h"

#include "core/qor-threads/src/jobs.h"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>

namespace qor_sdk_telemetry::backend {

namespace {

constexpr std::size_t kThreadStackBytes = 2 * 1024 * 1024;
constexpr char kThreadName[] = "qor-telemetry";

// The outcome of this process's one construction; null until it has run. Leaked on purpose:
// threads may still reach the backend while the process exits.
std::atomic<const TelemetryBackend::Outcome*> g_outcome{nullptr};
// Counts the forks this process descends from (in the child, each fork adds one), so that a
// backend can tell whether it was built in this process.
std::atomic<uint64_t> g_generation{0};
// Held for the whole construction, and across fork() so that a child never inherits a
// half-made backend. The parent's telemetry thread does not come along into a child, which
// forgets the inherited backend and starts afresh on its next session.
struct Construction {};
void forget_backend_in_child(Construction&) noexcept {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  g_outcome.store(nullptr, std::memory_order_release);
}
qor_threads::ForkSafe<Construction>& construction() {
  static auto* made = new qor_threads::ForkSafe<Construction>(&forget_backend_in_child);
  return *made;
}
std::atomic<ThreadStarter> g_starter{&start_detached_thread};

struct StartRequest {
  // The runtime, or null when it could not be built. Dropped unanswered when the thread ends
  // early, which the waiting side sees as a broken promise.
  std::promise<asio::io_context*> answer;
};

void* telemetry_thread_main(void* arg) {
  std::unique_ptr<StartRequest> request(static_cast<StartRequest*>(arg));
  pthread_setname_np(pthread_self(), kThreadName);
  asio::io_context* runtime = nullptr;
  try {
    runtime = new asio::io_context(1);
    // Timers and I/O need the reactor's descriptors (epoll, eventfd, timerfd); making a timer
    // now lets a refusal of the operating system surface as a failed start instead of
    // inside the first session task.
    asio::steady_timer probe(*runtime);
  } catch (...) {
    delete runtime;
    try {
      request->answer.set_value(nullptr);
    } catch (...) {
    }
    return nullptr;
  }
  // Never released: the runtime is driven for the rest of the process.
  auto keep_running = asio::make_work_guard(*runtime);
  // Handlers run the HTTP and TLS libraries' code: the thread counts as inside them except at
  // the pause point it passes after each handler, where a fork or the exit gets past it. The
  // handler a wake posts brings an idle thread there.
  qor_threads::Job job;
  job.set_wake([runtime] {
    try {
      asio::post(*runtime, [] {});
    } catch (...) {
    }
  });
  qor_threads::Job::InLibrary inside(job);
  try {
    request->answer.set_value(runtime);
  } catch (...) {
    return nullptr;
  }
  request.reset();
  for (;;) {
    try {
      // A fork or the exit passes after the handler that runs now, not behind every handler
      // queued before it: it waits for one handler at most.
      while (runtime->run_one() != 0) job.pause_point();
    } catch (...) {
      // A handler that throws is dropped; the other sessions' tasks keep running.
    }
    if (runtime->stopped()) runtime->restart();
  }
}

}  // namespace

std::string_view describe(TelemetryError error) noexcept {
  switch (error) {
    case TelemetryError::ThreadSpawnFailed: return "Could not spawn telemetry thread";
  }
  return "Could not spawn telemetry thread";
}

bool start_detached_thread(void* (*routine)(void*), void* arg) noexcept {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool started = pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0 &&
                 pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
  if (started) {
    pthread_t thread;
    started = pthread_create(&thread, &attr, routine, arg) == 0;
  }
  pthread_attr_destroy(&attr);
  return started;
}

void set_thread_starter(ThreadStarter starter) noexcept {
  g_starter.store(starter != nullptr ? starter : &start_detached_thread, std::memory_order_release);
}

struct BackendConstruction {
  // Starts the telemetry thread and waits for its runtime; null when it could not start.
  static asio::io_context* start_thread() {
    auto request = std::make_unique<StartRequest>();
    std::future<asio::io_context*> answer = request->answer.get_future();
    const ThreadStarter starter = g_starter.load(std::memory_order_acquire);
    if (!starter(&telemetry_thread_main, request.get())) return nullptr;
    request.release();  // the thread owns it now
    try {
      return answer.get();
    } catch (...) {
      return nullptr;  // the thread ended before it answered
    }
  }
};

TelemetryBackend::Outcome TelemetryBackend::get() noexcept {
  if (const Outcome* outcome = g_outcome.load(std::memory_order_acquire)) return *outcome;
  std::lock_guard lock(construction().mutex());
  if (const Outcome* outcome = g_outcome.load(std::memory_order_acquire)) return *outcome;
  try {
    const Outcome* made =
        new Outcome{new TelemetryBackend(g_generation.load(std::memory_order_relaxed)),
                    TelemetryError::ThreadSpawnFailed};
    g_outcome.store(made, std::memory_order_release);
    return *made;
  } catch (...) {
    // Out of memory: report the failure without storing it.
    return Outcome{};
  }
}

bool TelemetryBackend::start_thread() noexcept {
  if (runtime_.load(std::memory_order_acquire) != nullptr) return true;
  std::lock_guard lock(construction().mutex());
  if (runtime_.load(std::memory_order_acquire) != nullptr) return true;
  if (thread_failed_) return false;
  asio::io_context* runtime = nullptr;
  try {
    runtime = BackendConstruction::start_thread();
  } catch (...) {
    // Out of memory before anything was started: report the failure without storing it.
    return false;
  }
  if (runtime == nullptr) {
    thread_failed_ = true;
    return false;
  }
  runtime_.store(runtime, std::memory_order_release);
  return true;
}

TelemetryBackend* TelemetryBackend::current() noexcept {
  const Outcome* outcome = g_outcome.load(std::memory_order_acquire);
  return outcome != nullptr ? outcome->backend : nullptr;
}

void arm_exit_guard() noexcept { qor_threads::arm_exit_stop(); }

bool exit_begun() noexcept { return qor_threads::exiting(); }

bool http_library_usable() noexcept { return qor_threads::libraries_usable(); }

bool TelemetryBackend::belongs_to_this_process() const noexcept {
  return generation_ == g_generation.load(std::memory_order_relaxed);
}

bool SessionLatch::count_stop(std::atomic<uint8_t>& state, Clock::duration finish_bound) noexcept {
  std::lock_guard lock(mutex_);
  if (state.load(std::memory_order_relaxed) != kRunning) return false;
  state.store(kStopCounted, std::memory_order_relaxed);
  ++count_;
  const Clock::time_point now = Clock::now();
  const Clock::time_point until = finish_bound >= Clock::time_point::max() - now
                                      ? Clock::time_point::max()
                                      : now + finish_bound;
  if (until > deadline_) deadline_ = until;
  return true;
}

void SessionLatch::finish(std::atomic<uint8_t>& state) noexcept {
  std::lock_guard lock(mutex_);
  const uint8_t old = state.exchange(kFinished, std::memory_order_relaxed);
  if (old == kStopCounted && count_ > 0 && --count_ == 0) finished_.notify_all();
}

void SessionLatch::wait() noexcept { (void)wait_until(Clock::time_point::max()); }

bool SessionLatch::wait_until(Clock::time_point limit) noexcept {
  std::unique_lock lock(mutex_);
  ++waiters_;
  bool over = true;
  while (count_ != 0) {
    const Clock::time_point until = std::min(deadline_, limit);
    if (finished_.wait_until(lock, until) == std::cv_status::timeout && count_ != 0) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline_) break;
      if (now >= limit) {
        over = false;
        break;
      }
    }
  }
  --waiters_;
  return over;
}

uint64_t SessionLatch::count() const noexcept {
  std::lock_guard lock(mutex_);
  return count_;
}

uint64_t SessionLatch::waiters() const noexcept {
  std::lock_guard lock(mutex_);
  return waiters_;
}

}  // namespace qor_sdk_telemetry::backend
