#pragma once
// Test-only: the Python OTLP collector (tests/support/otlp_collector.py) as a child process on
// 127.0.0.1, the requests it decoded and what a request of usage metrics must hold, a private
// certificate authority for its TLS mode, and a bounded run of a scenario in a child process.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/cpp/python_runner.h"

namespace qor_testing {

struct DecodedPoint {
  std::string type;        // "int" or "double"
  std::string value;       // as the decoder printed it
  std::string attributes;  // "k=kind:v;..." in wire order
  std::string start_ns;
  std::string time_ns;
};

struct DecodedMetric {
  std::string name, unit, description, kind;  // kind: gauge, sum, other
  int temporality = 0;
  bool monotonic = false;
  std::vector<DecodedPoint> points;
};

struct DecodedRequest {
  std::string target, content_type, user_agent, body_sha256, tls_version;
  std::map<std::string, std::string> headers;  // x-* headers, names in lower case
  std::vector<std::pair<std::string, std::string>> resource;
  std::vector<std::string> scopes;
  std::vector<DecodedMetric> metrics;
  bool decode_error = false;

  const DecodedMetric* metric(const std::string& name) const;
};

class CollectorProcess {
 public:
  // Starts the collector with `args` (for example {"--mode", "silent"}) and waits for its
  // port. port() is 0 (and the current test failed) when it could not start.
  explicit CollectorProcess(const std::vector<std::string>& args = {});
  ~CollectorProcess();
  CollectorProcess(const CollectorProcess&) = delete;
  CollectorProcess& operator=(const CollectorProcess&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/v1/metrics", bool https = false) const;

  // Waits until `count` requests have been received in all, at most `limit` (0: only what
  // has already arrived).
  bool wait_for_requests(size_t count, std::chrono::milliseconds limit);

  // Waits until the collector has refused `count` TLS handshakes in all, at most `limit`.
  bool wait_for_refused_handshakes(size_t count, std::chrono::milliseconds limit);

  // Stops the collector and returns every request it received.
  std::vector<DecodedRequest> stop();

 private:
  bool read_more(std::chrono::milliseconds limit);
  size_t lines_of(const char* tag) const;  // complete lines of output_ that start with tag
  bool wait_for_lines(const char* tag, size_t count, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  std::string output_;
  bool eof_ = false;
};

std::vector<DecodedRequest> parse_collector_output(const std::string& output);

// The sixteen usage instruments as a collector must see them.
struct ExpectedInstrument {
  const char* name;
  const char* unit;
  const char* description;
  const char* kind;  // gauge or sum
  const char* type;  // int or double
};
extern const ExpectedInstrument kExpectedInstruments[16];

// What one request of usage metrics must hold, as text (empty when it holds): a decodable
// body; the resource service.name = "qor-sdk" alone; the scope "qor_usage" alone; each of
// the sixteen instruments once, with its unit, description, kind and value type, sums
// cumulative and monotonic; one point each, with timestamps and exactly `point_attributes`;
// and, for the instruments `values` names, the value text the decoder printed.
std::string usage_request_problems(const DecodedRequest& request,
                                   const std::string& point_attributes,
                                   const std::map<std::string, std::string>& values);

// Only the resource check of usage_request_problems.
std::string resource_problems(const DecodedRequest& request);

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int unused_local_port();

// Runs `scenario` in a forked child (for tests that change the process environment or start
// the telemetry thread) and returns the problems it reported, "" when none. A child that has
// not ended after `limit` is killed and reported: the limit only turns a hang into a failure.
std::string run_in_child(const std::function<std::string()>& scenario, std::chrono::seconds limit);

// The machine's certificate bundle, which the TLS libraries trust by default.
inline constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// Makes the system's certificate store trust `ca_file` alone, for this process and the ones it
// starts: in new user and mount namespaces, the file is bound over kSystemBundle. Only for a
// process that has not started threads yet (a forked child). False where the machine allows
// no such namespaces; the process should then end without further checks.
bool system_store_trusts_only(const std::string& ca_file);

// A private certificate authority and a server certificate for 127.0.0.1 signed by it, made
// with the openssl command line in a scratch directory.
struct TestPki {
  ScratchDir dir{"qor-otlp-pki"};
  bool ok = false;  // whether the files were made

  TestPki();
  std::string file(const char* name) const { return dir.file(name); }
  std::string ca_pem() const;
  // The collector's arguments for serving https with the server certificate.
  std::vector<std::string> server_args() const {
    return {"--cert", file("server.pem"), "--key", file("server.key")};
  }
};

}  // namespace qor_testing
