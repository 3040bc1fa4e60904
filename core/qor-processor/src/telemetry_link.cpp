#include "core/qor-processor/src/telemetry_link.h"

namespace qor_processor::telemetry {

namespace {

class SilentOpener final : public SessionOpener {
 public:
  std::unique_ptr<TelemetrySession> open(std::string_view,
                                         const std::optional<OtelSettings>& settings) override {
    return std::make_unique<SilentSession>(
        settings.has_value() ? *settings : qor_sdk_telemetry::settings::otel_defaults_from_env());
  }
};

}  // namespace

SessionOpener& default_session_opener() noexcept {
  // Leaked on purpose: cores may be created and destroyed by threads still running at exit.
  static SilentOpener* const opener = new SilentOpener();
  return *opener;
}

}  // namespace qor_processor::telemetry
