#include "core/qor-threads/src/jobs.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>

namespace qor_threads {

namespace {

enum State : uint8_t { kRunning, kInLibrary, kWaiting };

std::atomic<bool> g_exiting{false};
std::atomic<bool> g_libraries_usable{true};
std::atomic<uint64_t> g_generation{0};
// Read without the lock at pause points.
std::atomic<bool> g_forking{false};

// A thread that must not run on: it stays here for the rest of the process. Nothing is
// touched that exit() may have destroyed.
[[noreturn]] void stay_for_good() noexcept {
  for (;;) ::pause();
}

// How many times the exit handler may be registered: each registration stays in the C
// library's list for the life of the process.
constexpr int kArmLimit = 64;
std::atomic<int> g_arms{0};

}  // namespace

// The jobs under way and the ForkSafe states. Leaked on purpose: the exit handler and threads
// still running at exit use it. Its mutex is held for a few instructions (and across fork()).
struct JobRecord {
  std::mutex mutex;
  std::condition_variable changed;
  Job* first = nullptr;
  bool forking = false;  // a fork waits: no job enters a library or leaves a wait
  bool fork_held = false;
  // The ForkSafe states, in the order they were made; guarded by their own mutex, which
  // nothing holds across a fork handler.
  std::mutex states_mutex;
  ForkSafeBase* states = nullptr;
  ForkSafeBase* last_state = nullptr;

  static JobRecord& get();

  static void link(Job& job, JobRecord& r) {
    job.prev_ = nullptr;
    job.next_ = r.first;
    if (r.first != nullptr) r.first->prev_ = &job;
    r.first = &job;
  }
  static void unlink(Job& job, JobRecord& r) {
    if (job.prev_ != nullptr) {
      job.prev_->next_ = job.next_;
    } else {
      r.first = job.next_;
    }
    if (job.next_ != nullptr) job.next_->prev_ = job.prev_;
  }
  static void wake_all(JobRecord& r) {
    for (Job* job = r.first; job != nullptr; job = job->next_) {
      if (job->wake_) job->wake_();
    }
  }
  // Whether a job of another thread is in a state in `states` (a bit per state).
  static bool any_other(JobRecord& r, unsigned states) {
    const std::thread::id self = std::this_thread::get_id();
    for (Job* job = r.first; job != nullptr; job = job->next_) {
      if (job->thread_ != self && (states & (1u << job->state_)) != 0) return true;
    }
    return false;
  }
  static bool mine(const Job& job) {
    return job.generation_ == g_generation.load(std::memory_order_relaxed);
  }
  // Changes a job's state under the lock. Leaving a wait or entering a library waits while a
  // fork waits, and never happens once the process exits.
  static uint8_t change(Job& job, uint8_t state) {
    JobRecord& r = get();
    std::unique_lock lock(r.mutex);
    const uint8_t previous = job.state_;
    if (!mine(job)) {
      job.state_ = state;
      return previous;
    }
    if (state != kWaiting && (previous == kWaiting || state == kInLibrary)) {
      r.changed.wait(lock, [&r] { return !r.forking; });
      if (g_exiting.load(std::memory_order_acquire)) {
        // Counted as waiting, which it does from now on.
        job.state_ = kWaiting;
        r.changed.notify_all();
        lock.unlock();
        stay_for_good();
      }
    }
    job.state_ = state;
    r.changed.notify_all();
    return previous;
  }

  static void before_fork() noexcept;
  static void after_fork_in_parent() noexcept;
  static void after_fork_in_child() noexcept;
  static void stop_at_exit() noexcept;
};

JobRecord& JobRecord::get() {
  static JobRecord* made = [] {
    auto* r = new JobRecord;
    (void)pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    return r;
  }();
  return *made;
}

void JobRecord::before_fork() noexcept {
  JobRecord& r = get();
  r.states_mutex.lock();
  for (ForkSafeBase* s = r.states; s != nullptr; s = s->next_) s->mutex_.lock();
  std::unique_lock lock(r.mutex);
  r.forking = true;
  g_forking.store(true, std::memory_order_relaxed);
  wake_all(r);
  r.fork_held =
      r.changed.wait_for(lock, kForkHoldLimit, [&r] { return !any_other(r, 1u << kInLibrary); });
  (void)lock.release();  // held across the fork
}

void JobRecord::after_fork_in_parent() noexcept {
  JobRecord& r = get();
  r.forking = false;
  g_forking.store(false, std::memory_order_relaxed);
  r.changed.notify_all();
  r.mutex.unlock();
  for (ForkSafeBase* s = r.states; s != nullptr; s = s->next_) s->mutex_.unlock();
  r.states_mutex.unlock();
}

// The parent's threads did not come along: their jobs are forgotten, and every lock and
// condition variable (which may list waiters that do not exist here) is made anew in place.
void JobRecord::after_fork_in_child() noexcept {
  JobRecord& r = get();
  if (!r.fork_held) g_libraries_usable.store(false, std::memory_order_relaxed);
  g_generation.fetch_add(1, std::memory_order_relaxed);
  g_forking.store(false, std::memory_order_relaxed);
  new (&r.mutex) std::mutex;
  new (&r.changed) std::condition_variable;
  r.first = nullptr;
  r.forking = false;
  for (ForkSafeBase* s = r.states; s != nullptr; s = s->next_) s->renew_in_child();
  new (&r.states_mutex) std::mutex;
}

void JobRecord::stop_at_exit() noexcept {
  if (g_exiting.exchange(true, std::memory_order_acq_rel)) return;
  JobRecord& r = get();
  std::unique_lock lock(r.mutex);
  wake_all(r);
  (void)r.changed.wait_for(lock, kExitStopLimit,
                           [&r] { return !any_other(r, (1u << kRunning) | (1u << kInLibrary)); });
}

Job::Job() noexcept : state_(kRunning), thread_(std::this_thread::get_id()) {
  arm_exit_stop();
  JobRecord& r = JobRecord::get();
  std::unique_lock lock(r.mutex);
  r.changed.wait(lock, [&r] { return !r.forking; });
  if (g_exiting.load(std::memory_order_acquire)) {
    lock.unlock();
    stay_for_good();
  }
  generation_ = g_generation.load(std::memory_order_relaxed);
  JobRecord::link(*this, r);
}

Job::~Job() {
  JobRecord& r = JobRecord::get();
  {
    std::lock_guard lock(r.mutex);
    // A job begun before a fork (on the thread that forked) is not in the child's record.
    if (!JobRecord::mine(*this)) return;
    JobRecord::unlink(*this, r);
    r.changed.notify_all();
  }
  // The thread would return into code whose state exit() may be destroying.
  if (g_exiting.load(std::memory_order_acquire)) stay_for_good();
}

bool Job::forked_away() const noexcept { return !JobRecord::mine(*this); }

void Job::set_wake(std::function<void()> wake) noexcept {
  JobRecord& r = JobRecord::get();
  std::lock_guard lock(r.mutex);
  wake_ = std::move(wake);
}

Job::InLibrary::InLibrary(Job& job) noexcept
    : job_(job), previous_(JobRecord::change(job, kInLibrary)) {}
Job::InLibrary::~InLibrary() { (void)JobRecord::change(job_, previous_); }

Job::Waiting::Waiting(Job& job) noexcept : job_(job), previous_(JobRecord::change(job, kWaiting)) {}
Job::Waiting::~Waiting() { (void)JobRecord::change(job_, previous_); }

void Job::pause_point() noexcept {
  if (g_forking.load(std::memory_order_relaxed) || g_exiting.load(std::memory_order_acquire)) {
    Waiting pause(*this);
  }
}

bool exiting() noexcept { return g_exiting.load(std::memory_order_acquire); }

bool libraries_usable() noexcept { return g_libraries_usable.load(std::memory_order_relaxed); }

uint64_t generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

void wake_jobs() noexcept {
  JobRecord& r = JobRecord::get();
  std::lock_guard lock(r.mutex);
  JobRecord::wake_all(r);
}

void arm_exit_stop() noexcept {
  if (g_arms.load(std::memory_order_relaxed) >= kArmLimit) return;
  if (g_arms.fetch_add(1, std::memory_order_relaxed) < kArmLimit) {
    (void)JobRecord::get();
    (void)std::atexit([] { JobRecord::stop_at_exit(); });
  }
}

void ForkSafeBase::enlist() noexcept {
  JobRecord& r = JobRecord::get();
  std::lock_guard lock(r.states_mutex);
  if (r.last_state == nullptr) {
    r.states = this;
  } else {
    r.last_state->next_ = this;
  }
  r.last_state = this;
}

}  // namespace qor_threads
