#include "core/qor-sdk-telemetry/src/session.h"

#include <limits>

#include "core/qor-sdk-telemetry/src/session_task.h"

namespace qor_sdk_telemetry::thread {

namespace {

using std::chrono::nanoseconds;

// What a task may need after its signal besides its final flush: being scheduled on the
// telemetry thread and winding down. Only a task whose thread stopped driving it ever comes
// near this.
constexpr nanoseconds kTaskAllowance = std::chrono::seconds(2);

nanoseconds saturating_sum(nanoseconds a, nanoseconds b) noexcept {
  return a > nanoseconds::max() - b ? nanoseconds::max() : a + b;
}

// The version the build stamps in (the project version).
constexpr char kSdkVersion[] = QOR_SDK_VERSION;

}  // namespace

std::string_view sdk_version_text() noexcept { return kSdkVersion; }

TelemetrySession::CreateResult TelemetrySession::create(std::string_view model_id,
                                                        std::optional<OtelSettings> settings) {
  OtelSettings resolved =
      settings.has_value() ? std::move(*settings) : settings::otel_defaults_from_env();
  std::string model(model_id);
  const SdkKind kind = current_sdk_kind_value();

  const backend::TelemetryBackend::Outcome outcome = backend::TelemetryBackend::get();
  if (outcome.backend == nullptr) return outcome.error;
  backend::TelemetryBackend& backend = *outcome.backend;
  // Only a session that exports has work for the telemetry thread: a task there.
  if (resolved.enable && !backend.start_thread()) return backend::TelemetryError::ThreadSpawnFailed;

  auto shared = std::make_shared<SessionShared>();
  auto signal = std::make_shared<ShutdownSignal>();
  shared->sender = signal;

  std::optional<updater::UsageWriter> writer;
  TaskStart start;
  metrics_export::MetricsExporter* exporter = nullptr;
  nanoseconds flush_limit{0};
  if (resolved.enable) {
    auto halves = updater::UsageBuffer::create(updater::UserMetricsState{});
    writer.emplace(std::move(halves.writer));
    start.usage.emplace(std::move(halves.reader));
    exporter = metrics_export::metrics_exporter();
    // Here, on the creating thread: the telemetry thread never reads the environment.
    start.export_settings = exporter->settings_for_new_session();
    // The final flush (an interrupted batch sent again, then a fresh one) shares one request
    // time-out.
    flush_limit = exporter->timeout(start.export_settings);
  }

  start.sdk_version = std::string(sdk_version_text()) + "-" + std::string(sdk_kind_name(kind));
  start.model_id = model;
  start.settings = resolved;
  start.exporter = exporter;
  start.flush_limit = flush_limit;
  start.signal = signal;
  start.shared = shared;
  start.latch = &backend.latch();
  if (resolved.enable) spawn_session_task(backend, std::move(start));
  backend.live_sessions().fetch_add(1, std::memory_order_acq_rel);

  return std::unique_ptr<TelemetrySession>(
      new TelemetrySession(std::move(model), kind, std::move(resolved), std::move(writer), backend,
                           std::move(shared), saturating_sum(flush_limit, kTaskAllowance)));
}

TelemetrySession::TelemetrySession(std::string model_id, SdkKind kind, OtelSettings settings,
                                   std::optional<updater::UsageWriter> writer,
                                   backend::TelemetryBackend& backend,
                                   std::shared_ptr<SessionShared> shared,
                                   std::chrono::nanoseconds finish_bound)
    : model_id_(std::move(model_id)), sdk_kind_(kind), settings_(std::move(settings)),
      writer_(std::move(writer)), backend_(backend), shared_(std::move(shared)),
      finish_bound_(finish_bound) {}

TelemetrySession::~TelemetrySession() { terminate(); }

void TelemetrySession::update(const CallMetrics& metrics) noexcept {
  updater::MetricsUpdater::update(metrics, writer_.has_value() ? &*writer_ : nullptr);
}

void TelemetrySession::terminate() noexcept {
  if (stop()) (void)wait_for_final_exports(backend::Clock::time_point::max());
}

bool TelemetrySession::stop() noexcept {
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return false;
  // A session inherited through fork(): its task lives on the parent's telemetry thread, which
  // did not come along, and the parent's locks may have been held by threads that did not
  // either. There is nothing here to signal or to wait for.
  if (!backend_.belongs_to_this_process()) return false;

  backend::SessionLatch& latch = backend_.latch();
  if (exports_metrics()) {
    std::shared_ptr<ShutdownSignal> sender;
    {
      std::lock_guard lock(shared_->sender_mutex);
      sender = std::move(shared_->sender);
    }
    if (sender != nullptr) fire_shutdown(backend_, std::move(sender));
    latch.count_stop(shared_->state,
                     std::chrono::duration_cast<backend::Clock::duration>(finish_bound_));
  } else {
    // Without export there is no task: the session is finished once stopped.
    latch.finish(shared_->state);
  }
  // Only the call that ended the last live session waits, for every stopped task, this one
  // included.
  return backend_.live_sessions().fetch_sub(1, std::memory_order_acq_rel) == 1;
}

uint8_t TelemetrySession::task_state() const noexcept {
  return shared_->state.load(std::memory_order_relaxed);
}

bool wait_for_final_exports(backend::Clock::time_point limit) noexcept {
  backend::TelemetryBackend* backend = backend::TelemetryBackend::current();
  if (backend == nullptr) return true;
  // Once the process exits, the telemetry thread is held for good: no task will finish.
  if (backend::exit_begun()) return true;
  return backend->latch().wait_until(limit);
}

}  // namespace qor_sdk_telemetry::thread
