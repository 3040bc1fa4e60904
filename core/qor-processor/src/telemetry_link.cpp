#include "core/qor-processor/src/telemetry_link.h"

#include <variant>

#include "core/qor-sdk-telemetry/src/session.h"

namespace qor_processor::telemetry {

namespace {

using BackendSessionImpl = qor_sdk_telemetry::thread::TelemetrySession;

// A session of the telemetry backend behind the core's interface.
class BackendSession final : public TelemetrySession {
 public:
  explicit BackendSession(std::unique_ptr<BackendSessionImpl> session)
      : session_(std::move(session)) {}

  const OtelSettings& settings() const noexcept override { return session_->settings(); }
  bool exports_metrics() const noexcept override { return session_->exports_metrics(); }
  void publish(const CallMetrics& metrics) noexcept override { session_->update(metrics); }
  void terminate() noexcept override { session_->terminate(); }
  bool stop() noexcept override { return session_->stop(); }

 private:
  std::unique_ptr<BackendSessionImpl> session_;  // terminates when destroyed
};

class BackendOpener final : public SessionOpener {
 public:
  std::unique_ptr<TelemetrySession> open(std::string_view model_id,
                                         const std::optional<OtelSettings>& settings) override {
    auto created = BackendSessionImpl::create(model_id, settings);
    auto* session = std::get_if<std::unique_ptr<BackendSessionImpl>>(&created);
    if (session == nullptr) return nullptr;  // the backend failed: the core reports Internal
    return std::make_unique<BackendSession>(std::move(*session));
  }
};

}  // namespace

SessionOpener& default_session_opener() noexcept {
  // Leaked on purpose: cores may be created and destroyed by threads still running at exit.
  static BackendOpener* const opener = new BackendOpener();
  return *opener;
}

}  // namespace qor_processor::telemetry
