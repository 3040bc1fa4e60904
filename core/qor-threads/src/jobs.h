#pragma once
// Our threads' jobs (a model download, the telemetry thread's loop) and the two process events
// that must not tear a library out from under them: fork() and exit().
//
// fork(): a child inherits every lock of the HTTP and TLS libraries as the parent's threads
// held it at that moment, and would wait for ever on one that a job held. The fork handler
// first locks every ForkSafe state (each such lock is a leaf, held for a few instructions and
// never while another lock is taken, so taking them all in a fixed order cannot deadlock),
// then lets no job enter a library, wakes the jobs and waits, at most kForkHoldLimit in all,
// until none is inside one. A child forked while a job stayed inside a library treats the
// libraries as unusable (libraries_usable()). The child starts with an empty record: a job
// that began before the fork belongs to the parent (Job::forked_away) and must never touch its
// transfer again, not even to close it.
//
// exit(): exit handlers and static destructors free state that a job may still use (the TLS
// library's, the JSON reader's, our own). The exit handler wakes every job and waits, at most
// kExitStopLimit in all, until none runs; from then on a job that would run again (leave a
// wait, enter a library, pass a pause point or end) stays where it is for the rest of the
// process. A function-local static registers its destructor at its first use, after any
// handler registered before: so the handler is registered again when jobs start (a bounded
// number of times), and users warm up the libraries they use before the first registration.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

namespace qor_threads {

inline constexpr std::chrono::milliseconds kForkHoldLimit{1000};
inline constexpr std::chrono::milliseconds kExitStopLimit{2000};

// One piece of work of a thread while it lives. Runs from its start (our code); see InLibrary
// and Waiting for the other states. Not for the audio thread.
class Job {
 public:
  Job() noexcept;
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // True in a child forked while this job was under way (on the thread that forked): the job
  // is the parent's, and every resource it holds is shared with the parent.
  bool forked_away() const noexcept;

  // How a fork or the exit wakes this job from a wait of its own (curl_multi_wakeup, a
  // handler posted to a runtime). Called on another thread under the record's lock: it must
  // return at once and take no lock of ours. Empty: none.
  void set_wake(std::function<void()> wake) noexcept;

  // The job runs library code whose locks a fork would copy: a fork waits until it leaves.
  // Entering waits while a fork is waiting.
  class InLibrary {
   public:
    explicit InLibrary(Job& job) noexcept;
    ~InLibrary();
    InLibrary(const InLibrary&) = delete;
    InLibrary& operator=(const InLibrary&) = delete;

   private:
    Job& job_;
    uint8_t previous_;
  };

  // The job only waits (for the network, another job's turn, the caller's interrupt check): a
  // fork may take place and the exit may pass meanwhile. On its end the job is back in its
  // previous state once no fork waits.
  class Waiting {
   public:
    explicit Waiting(Job& job) noexcept;
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    Job& job_;
    uint8_t previous_;
  };

  // A point between two steps where a waiting fork or the exit may pass.
  void pause_point() noexcept;

 private:
  friend struct JobRecord;
  uint8_t state_;
  uint64_t generation_ = 0;
  std::thread::id thread_;
  std::function<void()> wake_;
  Job* prev_ = nullptr;
  Job* next_ = nullptr;
};

// Whether the process has begun to exit (the exit handler ran).
bool exiting() noexcept;

// False in a child forked while a job could not be held outside the libraries: their locks may
// be held for ever here, so nothing may use them.
bool libraries_usable() noexcept;

// Counts the forks this process descends from: a child's value differs from its parent's.
uint64_t generation() noexcept;

// Calls every job's wake (a stop of the caller's own, e.g. the downloads being stopped).
void wake_jobs() noexcept;

// Registers the exit handler (again). Call after the libraries the jobs use have started, so
// that it runs before their exit-time clean-up.
void arm_exit_stop() noexcept;

// Process-wide state of type T behind a mutex that the fork handler holds across fork(), so
// that a child finds it whole and never locked by a thread it does not have. In the child the
// mutex is made anew and `in_child` (if any) renews what else the state holds (a condition
// variable, waiting threads that did not come along). Make it once, with new, and never free
// it: threads may still use it at exit. Hold the lock for a few instructions only, and never
// while calling into a Job.
class ForkSafeBase {
 public:
  ForkSafeBase(const ForkSafeBase&) = delete;
  ForkSafeBase& operator=(const ForkSafeBase&) = delete;
  std::mutex& mutex() noexcept { return mutex_; }

 protected:
  ForkSafeBase() noexcept = default;
  virtual ~ForkSafeBase() = default;
  // Joins the states the fork handler holds; called once the state is whole.
  void enlist() noexcept;
  virtual void renew_in_child() noexcept = 0;

 private:
  friend struct JobRecord;
  std::mutex mutex_;
  ForkSafeBase* next_ = nullptr;
};

template <class T>
class ForkSafe final : public ForkSafeBase {
 public:
  using ChildHook = void (*)(T&) noexcept;
  explicit ForkSafe(ChildHook in_child = nullptr) noexcept : in_child_(in_child) { enlist(); }

  // The state under the lock: `std::lock_guard lock(safe.mutex()); safe.value()...`.
  T& value() noexcept { return value_; }

 private:
  void renew_in_child() noexcept override {
    new (&mutex()) std::mutex;
    if (in_child_ != nullptr) in_child_(value_);
  }
  T value_{};
  ChildHook in_child_;
};

}  // namespace qor_threads
