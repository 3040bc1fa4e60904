/*
 * Holds the one job observer and raises the faults for lost or failed job replies.
 */
#include "sdk-wrapper/src/async_call.h"

#include <atomic>
#include <string>

#include "sdk-wrapper/src/fault.h"

namespace qor_sdk_wrapper::processor_async {

namespace {

std::atomic<JobObserver*> g_observer{nullptr};

}  // namespace

void set_job_observer(JobObserver* observer) noexcept {
  // Pairs with the acquire load below, so a job sees the observer fully built.
  g_observer.store(observer, std::memory_order_release);
}

JobObserver* job_observer() noexcept { return g_observer.load(std::memory_order_acquire); }

// A cancelled wait never gets here: run_locked throws operation_aborted first.
void reply_channel_closed() { fault("the worker pool dropped a job without replying"); }

void job_faulted(std::string text) { fault(std::move(text)); }

}  // namespace qor_sdk_wrapper::processor_async
