#include "core/qor-sdk-telemetry/src/otlp_session_export.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "core/qor-sdk-telemetry/src/backend.h"
#include "core/qor-sdk-telemetry/src/exporter_settings.h"
#include "core/qor-sdk-telemetry/src/otlp_exporter.h"
#include "core/qor-sdk-telemetry/src/user_metrics.h"

namespace qor_sdk_telemetry::metrics_export {

namespace {

using user_metrics::OtelState;
using StepFunction = void (*)(const std::shared_ptr<OtelState>&, std::function<void()> done);

// Starts one callback-driven export step for an awaiting coroutine. Cancellation (the session
// task abandoning the step) abandons the step's requests and resumes the coroutine at once;
// whatever the step reports afterwards is ignored.
//
// Plain pointers only: the initiation is copied into a coroutine frame, and the compilers in
// use do not all copy and destroy class-type coroutine parameters reliably.
struct StepInitiation {
  const std::shared_ptr<OtelState>*
      state;  // owned by the session's export, which outlives the await
  StepFunction step;

  template <typename Handler>
  void operator()(Handler handler) const {
    struct Waiting {
      std::optional<Handler> handler;
      asio::cancellation_slot slot;
      // Completes the await once; later calls do nothing.
      bool finish() {
        if (!handler.has_value()) return false;
        Handler h = std::move(*handler);
        handler.reset();
        auto executor = asio::get_associated_executor(h);
        asio::post(executor, std::move(h));
        return true;
      }
    };
    auto waiting = std::make_shared<Waiting>();
    waiting->slot = asio::get_associated_cancellation_slot(handler);
    waiting->handler.emplace(std::move(handler));
    if (waiting->slot.is_connected()) {
      std::weak_ptr<OtelState> weak = *state;
      waiting->slot.assign([weak, waiting](asio::cancellation_type) {
        if (!waiting->finish()) return;
        // The step's own completion now finds nothing to resume.
        if (auto s = weak.lock()) s->exporter->cancel_all();
      });
    }
    step(*state, [waiting] {
      // Still awaited: the slot still holds this step's handler, which must not outlive the
      // await (a later step assigns its own).
      if (!waiting->handler.has_value()) return;
      if (waiting->slot.is_connected()) waiting->slot.clear();
      waiting->finish();
    });
  }
};

asio::awaitable<void> await_step(const std::shared_ptr<OtelState>& state, StepFunction step) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(StepInitiation{&state, step},
                                                                      asio::use_awaitable);
}

class OtlpSessionExport final : public SessionExport {
 public:
  explicit OtlpSessionExport(std::shared_ptr<OtelState> state) : state_(std::move(state)) {}

  asio::awaitable<void> collect_and_export() override {
    return await_step(state_, &user_metrics::collect_and_export);
  }

  asio::awaitable<void> shutdown_flush() override {
    return await_step(state_, &user_metrics::shutdown_flush);
  }

 private:
  std::shared_ptr<OtelState> state_;
};

class OtlpMetricsExporter final : public MetricsExporter {
 public:
  ExportSettings settings_for_new_session() override {
    // The libraries' start-up reads the environment too, so it runs here, before the first
    // export; the exit guard is armed after it, so that it runs before their exit-time
    // clean-up.
    static const bool started = [] {
      if (!otlp::start_http_library()) return false;
      backend::arm_exit_guard();
      return true;
    }();
    (void)started;
    return otlp::exporter_settings_from_env();
  }

  std::chrono::nanoseconds timeout(const ExportSettings& settings) const noexcept override {
    // A session whose exporter cannot be built sends nothing, and the default bounds nothing
    // longer.
    const auto* s = std::get_if<otlp::ExporterSettings>(&settings);
    if (s == nullptr) return otlp::kDefaultTimeout;
    // A limit past what nanoseconds hold (the variable saturates at the largest millisecond
    // count) stays the longest limit rather than wrapping.
    constexpr auto kLongest =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
    if (s->timeout >= kLongest) return std::chrono::nanoseconds::max();
    return s->timeout;
  }

  std::unique_ptr<SessionExport> build(ExportContext context) override {
    // A child forked while its parent's thread was inside the libraries may find their locks
    // taken for ever: export nothing rather than block the telemetry thread.
    if (!backend::http_library_usable()) return nullptr;
    auto usage = std::make_shared<UsageReader>(std::move(context.usage));
    user_metrics::SnapshotSource source =
        [usage]() -> std::optional<user_metrics::MetricsSnapshot> {
      if (const UserMetricsState* taken = usage->take()) return *taken;
      return std::nullopt;
    };
    auto state = user_metrics::build_meter_provider(
        context.runtime, std::move(context.settings),
        user_metrics::SessionAttributes{std::move(context.session_id),
                                        std::move(context.sdk_version),
                                        std::move(context.model_id)},
        std::move(source));
    if (state == nullptr) return nullptr;
    return std::make_unique<OtlpSessionExport>(std::move(state));
  }
};

}  // namespace

MetricsExporter& otlp_metrics_exporter() noexcept {
  // Leaked: the telemetry thread may still use it while the process exits.
  static OtlpMetricsExporter* const exporter = new OtlpMetricsExporter();
  return *exporter;
}

}  // namespace qor_sdk_telemetry::metrics_export
