#pragma once
// The wrapper objects of the asynchronous processor and VAD: a shared reference to the lock
// cell around the synchronous wrapper record (core handle and initialised flag), and the calls
// the Python classes make on it. Every holder of the cell (the Python object, each call in
// flight and the lock guard its job holds) keeps the core object alive; the last one to let go
// destroys it, on whichever thread that is.

#include <asio.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "sdk-wrapper/src/async_call.h"
#include "sdk-wrapper/src/error.h"
#include "sdk-wrapper/src/processor.h"
#include "sdk-wrapper/src/vad.h"

namespace qor_sdk_wrapper::processor_async {

// The core calls of a wrapper record (Processor or Vad). A processor works on the buffer in
// place, a detector only reads it.
template <class R>
struct RecordCalls {
  using Record = R;
  static bool initialized(const Record& r) { return r.initialized(); }
  static std::optional<SdkError> initialize(Record& r, const AudioConfig& c) {
    return r.initialize(c.sample_rate, c.block_size, c.variable_block_size);
  }
  static std::optional<SdkError> process(Record& r, Samples& samples) {
    // The core needs a pointer even when it reads nothing.
    float none = 0.0f;
    return r.process(samples.empty() ? &none : samples.data(), samples.size());
  }
  static void terminate_session(Record& r) { r.terminate_session(); }
  static bool terminate_session_nowait(Record& r) { return r.terminate_session_nowait(); }
};

template <class Calls>
class AsyncObject {
 public:
  using Record = typename Calls::Record;
  using Cell = AsyncMutex<Record>;
  using Guard = typename Cell::Guard;
  using CallJobs = Jobs<Calls>;

  explicit AsyncObject(Record record) : cell_(Cell::make(std::move(record))) {}

  // Tasks for the runtime: each takes the lock, hands its job to the pool and awaits the reply.
  asio::awaitable<Done> initialize(AudioConfig config) const {
    return run_locked<Done>(cell_, [config](Guard& g) { return CallJobs::initialize(g, config); });
  }
  asio::awaitable<Samples> process(Samples samples) const {
    return run_locked<Samples>(cell_, [samples = std::move(samples)](Guard& g) mutable {
      return CallJobs::process(g, samples);
    });
  }
  asio::awaitable<Done> terminate_session() const {
    return run_locked<Done>(cell_, [](Guard& g) { return CallJobs::terminate_session(g); });
  }

  // The initialisation with the calling thread parked until the reply (constructors).
  void initialize_blocking(AudioConfig config) const {
    run_locked_blocking<Done>(cell_,
                              [config](Guard& g) { return CallJobs::initialize(g, config); });
  }

  // `use(record)` on the calling thread under the lock (context creation).
  template <class Use>
  auto with_record_blocking(Use&& use) const {
    return with_lock_blocking(cell_, std::forward<Use>(use));
  }

  const std::shared_ptr<Cell>& cell() const noexcept { return cell_; }

  // Ends the record's session without waiting, when this object is the record's only holder
  // (no call holds it, so none can still want the session): true when that ended the last live
  // session, whose wait is then the caller's. With calls holding it, nothing is done here: the
  // holder that lets the record go last ends the session with the record.
  bool terminate_session_nowait_if_unshared() const {
    if (cell_.use_count() != 1) return false;
    Guard guard = cell_->try_lock();
    return guard && Calls::terminate_session_nowait(*guard);
  }

 private:
  std::shared_ptr<Cell> cell_;
};

using ProcessorAsync = AsyncObject<RecordCalls<Processor>>;
using VadAsync = AsyncObject<RecordCalls<Vad>>;

}  // namespace qor_sdk_wrapper::processor_async
