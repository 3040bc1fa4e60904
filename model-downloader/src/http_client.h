#pragma once
// A blocking HTTP/1.1 GET over TLS (a new libcurl handle per request, so no connection is
// reused), run on a multi handle of its own so that a stop or an interrupt ends it between two
// waits for the network.
//
// Only https is spoken, on the first request and on every redirect (at most 10 are followed).
// Servers are verified against the built-in root certificates (or a test build's authority),
// never the system's certificate store. The proxy is the settings' one, which the caller reads
// with proxy_from_environment on its own thread. A final status from 400 to 599
// fails the request with "http status: {}"; any other status, 304 included, is an answer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model-downloader/src/settings.h"

namespace qor_model_downloader {

struct HttpRequest {
  std::string url;
  // Extra request headers, as name and value.
  std::vector<std::pair<std::string, std::string>> headers;
  // Overall time-out from connecting to the end of the body; none when absent.
  std::optional<std::chrono::seconds> timeout;
  // The body is refused beyond this many bytes, with nothing of it kept.
  uint64_t body_limit = UINT64_MAX;
};

struct HttpResponse {
  long status = 0;
  // Header fields of the final response in order, names in lower case, values with the
  // surrounding blanks removed (raw bytes, not checked as text).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // clock_seconds() when the final response's head had arrived.
  uint64_t head_time = 0;

  // Every value of the field `name` (lower case), in order.
  std::vector<std::string> values(std::string_view name) const;
};

// A failed request: the text of the failure (connection, name resolution, TLS, time-out,
// status, redirect limit, body read).
struct HttpError {
  std::string text;
};

// Sends the GET. Throws HttpError; DownloadInterrupted when this thread's interrupt check
// (library_use.h) ends it, DownloadForkedAway in a child that a handler it ran forked. Once downloads are stopped, a request in flight ends and a new one
// is refused, both with the HttpError kStoppedText.
HttpResponse http_get(const HttpRequest& request, const Settings& settings);

// The proxy for an https request from the environment, or empty for none: HTTPS_PROXY, then
// ALL_PROXY (each upper or lower case, the upper case form first); HTTP_PROXY would serve plain
// http addresses, which are never requested.
std::string proxy_from_environment();

}  // namespace qor_model_downloader
