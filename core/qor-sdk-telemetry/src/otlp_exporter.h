#pragma once
// The OTLP/HTTP metrics exporter: posts encoded export requests to the collector over HTTP/1.1
// (TLS 1.3 or 1.2 for https addresses), driven by an Asio io_context without ever blocking it.
//
// Each request carries "Content-Type: application/x-protobuf", the exporter's own User-Agent
// and the configured headers, and must end within the configured time limit. Redirects are
// never followed: the headers may carry credentials meant for the configured collector alone.
// The proxy is the one the settings name (exporter_settings.h), given to the HTTP library
// explicitly, so that it never looks at the environment itself. Servers are verified against
// the built-in roots only. Nothing here ever prints anything, and no result carries a header
// value.
//
// All use, destruction included, happens on the thread that runs the io_context (or while it
// is not running).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/qor-sdk-telemetry/src/exporter_settings.h"

namespace asio {
class io_context;
}

namespace qor_sdk_telemetry::otlp {

enum class ExportOutcome : uint8_t {
  Success,         // the collector answered with a 2xx status
  HttpError,       // any other status (redirects included)
  TransportError,  // no answer: connection, TLS, proxy or protocol failure
  TimedOut,        // the request's time limit ran out
  Cancelled,       // abandoned by cancel_all
};

struct ExportResult {
  ExportOutcome outcome = ExportOutcome::Success;
  long http_status = 0;  // when an answer arrived
  std::string message;   // fixed text; never holds a header value
};

using ExportHandler = std::function<void(const ExportResult&)>;

class CurlClient;

class OtlpExporter {
 public:
  // Nothing when the HTTP library cannot be set up.
  static std::unique_ptr<OtlpExporter> create(asio::io_context& io, ExporterSettings settings);
  ~OtlpExporter();
  OtlpExporter(const OtlpExporter&) = delete;
  OtlpExporter& operator=(const OtlpExporter&) = delete;

  // Queues one request with `body` as its payload. Requests run one at a time, in the order
  // they were queued, which makes the queue the exporter's lock. `done` runs later on the
  // io_context's thread, never inside this call. An exporter destroyed with requests still
  // queued or running drops them without calling their handlers.
  void export_request(std::string body, ExportHandler done);

  // Abandons the running request and every queued one; each handler gets Cancelled.
  void cancel_all();

  // Whether a request is running or queued.
  bool busy() const;

  const ExporterSettings& settings() const;

 private:
  explicit OtlpExporter(std::shared_ptr<CurlClient> client);
  std::shared_ptr<CurlClient> client_;
};

// Builds the exporter from settings read earlier (exporter_settings_from_env on the creating
// thread), or passes their error on.
std::variant<std::unique_ptr<OtlpExporter>, ExporterBuildError> build_otlp_exporter(
    asio::io_context& io, std::variant<ExporterSettings, ExporterBuildError> settings);

// The HTTP and TLS libraries' process-wide start-up, once per process; later calls only report
// its outcome. Their start-up reads the environment (the TLS library's configuration file,
// key-log file and so on), so it must first run on a thread that may read it: the one that
// creates a session, never the telemetry thread.
bool start_http_library() noexcept;

// The User-Agent of every request: the exporter's product token and version.
std::string_view exporter_user_agent();

}  // namespace qor_sdk_telemetry::otlp
