#pragma once
// Test-only: the Python OTLP collector (tests/support/otlp_collector.py) as a child process on
// 127.0.0.1, and the requests it decoded.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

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

  // Stops the collector and returns every request it received.
  std::vector<DecodedRequest> stop();

 private:
  bool read_more(std::chrono::milliseconds limit);
  size_t complete_requests() const;

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  std::string output_;
  bool eof_ = false;
};

std::vector<DecodedRequest> parse_collector_output(const std::string& output);

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int unused_local_port();

}  // namespace qor_testing
