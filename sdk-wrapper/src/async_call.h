#pragma once
// The core calls of the asynchronous processor and VAD, below Python: the lock cell that lets
// one object's calls reach the core one at a time, the pool jobs that make those calls, and the
// two ways of waiting for a job's reply (awaiting it in a task of the async runtime, or parking
// the calling thread).
//
// Nothing here touches the interpreter, and a task of the runtime waits only for the lock and
// the reply, never for the interpreter lock. A thread that parks on an object's lock while it
// holds the interpreter lock is therefore always woken: the calls queued before it reach the
// pool through runtime workers that are never held up by that lock, and the pool thread that
// releases the object's lock hands it (and a reply) to a parked thread directly.

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "sdk-wrapper/src/async_mutex.h"
#include "sdk-wrapper/src/error.h"
#include "sdk-wrapper/src/oneshot.h"
#include "sdk-wrapper/src/processor_async.h"

namespace qor_sdk_wrapper::processor_async {

// The three values of an initialisation, copied out of the caller's configuration.
struct AudioConfig {
  uint32_t sample_rate = 0;
  size_t block_size = 0;
  bool variable_block_size = false;
};

// A block of samples owned by one call: copied on the caller's thread, processed in place on a
// pool thread, and handed back in the reply.
using Samples = std::vector<float>;

// The reply of a call whose success carries nothing.
struct Done {};

// What a pool job answers: its value or the error of the core call.
template <class T>
using Outcome = std::variant<T, SdkError>;

// Watches every job around its core call (the test suite counts calls and overlaps and holds
// jobs back with it). At most one observer; null when nobody watches.
class JobObserver {
 public:
  virtual void entering(const void* record) = 0;
  virtual void left(const void* record) = 0;

 protected:
  ~JobObserver() = default;
};
void set_job_observer(JobObserver* observer) noexcept;
JobObserver* job_observer() noexcept;

// A job's core call between the observer's two notifications.
template <class Record, class Call>
auto observed(const Record& record, Call&& call) {
  JobObserver* observer = job_observer();
  if (observer != nullptr) observer->entering(&record);
  struct Leave {
    JobObserver* observer;
    const void* record;
    ~Leave() {
      if (observer != nullptr) observer->left(record);
    }
  } leave{observer, &record};
  return call();
}

// The jobs. `Calls` adapts one kind of wrapper record:
//   using Record;
//   static bool initialized(const Record&);
//   static std::optional<SdkError> initialize(Record&, const AudioConfig&);  // sets the flag
//   static std::optional<SdkError> process(Record&, Samples&);  // in place, or read only
//   static void terminate_session(Record&);  // a failure is a fault
template <class Calls>
struct Jobs {
  using Record = typename Calls::Record;
  using Cell = AsyncMutex<Record>;
  using Guard = typename Cell::Guard;

  static Outcome<Done> initialize(Guard& record, const AudioConfig& config) {
    std::optional<SdkError> error =
        observed(*record, [&] { return Calls::initialize(*record, config); });
    if (error) return std::move(*error);
    return Done{};
  }

  // The buffer goes back in the reply; on an error it is freed here.
  static Outcome<Samples> process(Guard& record, Samples& samples) {
    if (!Calls::initialized(*record)) return SdkError(SdkError::Kind::NotInitialized);
    std::optional<SdkError> error =
        observed(*record, [&] { return Calls::process(*record, samples); });
    if (error) return std::move(*error);
    return std::move(samples);
  }

  static Outcome<Done> terminate_session(Guard& record) {
    observed(*record, [&] { Calls::terminate_session(*record); });
    return Done{};
  }
};

// A job's reply as its waiter sees it: the value, or the error thrown as SdkError; a fault of
// the job, or a job dropped unrun, is thrown as a Fault.
template <class T>
T value_of_reply(std::optional<JobReply<Outcome<T>>> reply);

[[noreturn]] void reply_channel_closed();
[[noreturn]] void job_faulted(std::string text);

// In a task of the runtime: waits (without blocking its thread) for the object's lock, hands
// `job(guard)` to the worker pool with the guard, and awaits the reply. Cancelled while waiting
// for the lock, no job is made; cancelled while awaiting the reply, the job still runs to its
// end and its reply is freed. The job releases the lock after sending its reply.
template <class T, class Record, class Job>
asio::awaitable<T> run_locked(std::shared_ptr<AsyncMutex<Record>> cell, Job job) {
  // Named locals only: GCC 12 mishandles structured bindings and non-trivial temporaries in
  // coroutines (destroying some twice).
  std::pair<OneshotSender<JobReply<Outcome<T>>>, OneshotReceiver<JobReply<Outcome<T>>>>
      reply_channel = make_oneshot<JobReply<Outcome<T>>>();
  auto lock = cell->async_lock(asio::use_awaitable);
  typename AsyncMutex<Record>::Guard guard = co_await std::move(lock);
  spawn_replying<Outcome<T>>(pool(), std::move(reply_channel.first), std::move(job),
                             std::move(guard));
  std::error_code ec;
  auto receive = reply_channel.second.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  JobReply<Outcome<T>> reply = co_await std::move(receive);
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  if (ec) reply_channel_closed();
  co_return value_of_reply<T>(std::optional<JobReply<Outcome<T>>>(std::move(reply)));
}

// The same on the calling thread, which parks until it holds the lock and again until the
// reply arrives; neither wake-up needs the runtime.
template <class T, class Record, class Job>
T run_locked_blocking(const std::shared_ptr<AsyncMutex<Record>>& cell, Job job) {
  auto [reply_sender, reply_receiver] = make_oneshot<JobReply<Outcome<T>>>();
  typename AsyncMutex<Record>::Guard guard = cell->lock_blocking();
  spawn_replying<Outcome<T>>(pool(), std::move(reply_sender), std::move(job), std::move(guard));
  return value_of_reply<T>(reply_receiver.receive_blocking());
}

// Runs `use(record)` on the calling thread under the object's lock, parking until it is free;
// the lock is released on return, also when `use` throws.
template <class Record, class Use>
auto with_lock_blocking(const std::shared_ptr<AsyncMutex<Record>>& cell, Use&& use) {
  typename AsyncMutex<Record>::Guard guard = cell->lock_blocking();
  return use(*guard);
}

template <class T>
T value_of_reply(std::optional<JobReply<Outcome<T>>> reply) {
  if (!reply) reply_channel_closed();
  if (auto* fault = std::get_if<JobFault>(&*reply)) job_faulted(std::move(fault->message));
  Outcome<T>& outcome = std::get<0>(*reply);
  if (auto* error = std::get_if<SdkError>(&outcome)) throw std::move(*error);
  return std::move(std::get<T>(outcome));
}

}  // namespace qor_sdk_wrapper::processor_async
