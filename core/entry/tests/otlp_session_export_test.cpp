// Usage metrics of a processor made through the C entries, as an OTLP collector receives them.
// The collector (a Python server on 127.0.0.1) decodes every request with the
// opentelemetry-proto package, independent of our encoder; the sessions find it through the
// standard OTEL_EXPORTER_OTLP_* variables, as a user's would.
//
// Every scenario runs in a forked child: it sets the process environment and starts the
// telemetry thread, and destroying its last processor waits for that session's final flush.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "core/qor-sdk-telemetry/testing/collector_process.h"
#include "include/qor.h"
#include "qormodel/testing/model_files.h"
#include "tests/support/cpp/python_runner.h"

namespace {

using namespace std::chrono_literals;
using qor_testing::CollectorProcess;
using qor_testing::DecodedRequest;

constexpr uint32_t kRate = 16000;
constexpr size_t kBlock = 160;
constexpr size_t kBlocks = 100;  // one second
constexpr const char* kSessionId = "e2e-session";
constexpr const char* kSecret = "s3cr3t-t0ken-value";
// Longer than any test runs: the only requests are the first one and the final flush.
constexpr uint32_t kNoSecondTick = UINT32_MAX;

// The enhancement model of these tests (a small network at 16 kHz, hop 16), written once in
// the parent; the children inherit the path.
const std::string& model_path() {
  static qor_testing::ScratchDir dir("qor-otlp-session-model");
  static const std::string path = [] {
    const std::vector<uint8_t> bytes = qormodel_testing::write_model("--preset dfn-tiny");
    const std::string file = dir.file("dfn-tiny.qormodel");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return file;
  }();
  return path;
}

// A clean exporter environment for a child: none of the caller's settings or proxies.
void clear_exporter_environment() {
  for (const char* name :
       {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
        "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_METRICS_HEADERS",
        "OTEL_EXPORTER_OTLP_TIMEOUT", "OTEL_EXPORTER_OTLP_METRICS_TIMEOUT",
        "OTEL_EXPORTER_OTLP_COMPRESSION", "OTEL_EXPORTER_OTLP_METRICS_COMPRESSION",
        "QOR_SDK_OTEL_SNR_SPEECH_THRESHOLD", "http_proxy", "https_proxy", "HTTPS_PROXY",
        "all_proxy", "ALL_PROXY"}) {
    unsetenv(name);
  }
}

// What a processor gave back, counted by the test itself.
struct Processed {
  std::string problems;
  std::string model_id;
  std::vector<float> output;
  uint64_t input_clipped = 0;   // input samples with |x| >= 1
  uint64_t output_clipped = 0;  // output samples with |y| >= 1
  size_t delay = 0;             // as the processor's context reports it
  float level = 0.0f;           // the enhancement level in force
};

class Processor {
 public:
  explicit Processor(bool enable, uint32_t interval_ms = kNoSecondTick) {
    if (qor_model_create_from_file(&model_, model_path().c_str()) != QOR_ERROR_SUCCESS) return;
    const QorOtelConfig otel{static_cast<uint8_t>(enable ? 1 : 0), kSessionId, interval_ms};
    if (qor_processor_create(&processor_, model_, &otel) != QOR_ERROR_SUCCESS) processor_ = nullptr;
  }
  ~Processor() { destroy(); }
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  bool ok() const { return processor_ != nullptr; }

  // Processes `blocks` blocks of a 440 Hz tone at half scale, with two samples beyond full
  // scale in every tenth block.
  Processed process(size_t blocks = kBlocks) {
    Processed p;
    p.model_id = qor_model_get_id(model_);
    if (!initialized_) {
      if (qor_processor_initialize(processor_, kRate, kBlock, false) != QOR_ERROR_SUCCESS) {
        p.problems += "initialisation refused\n";
        return p;
      }
      initialized_ = true;
    }
    QorProcessorContext* context = nullptr;
    if (qor_processor_context_create(&context, processor_) != QOR_ERROR_SUCCESS) {
      p.problems += "no context\n";
      return p;
    }
    qor_processor_context_get_audio_delay(context, &p.delay);
    qor_processor_context_get_parameter(context, QOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL,
                                        &p.level);
    qor_processor_context_destroy(context);

    std::vector<float> block(kBlock);
    for (size_t b = 0; b < blocks; ++b, ++block_index_) {
      for (size_t i = 0; i < kBlock; ++i) {
        const double t = static_cast<double>(block_index_ * kBlock + i) / kRate;
        block[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
      }
      if (block_index_ % 10 == 0) {
        block[7] = 1.5f;
        block[90] = -1.25f;
      }
      for (const float x : block) p.input_clipped += std::fabs(x) >= 1.0f ? 1 : 0;
      const QorErrorCode code = qor_processor_process(processor_, block.data(), block.size());
      if (code != QOR_ERROR_SUCCESS) {
        p.problems += "process answered " + std::to_string(code) + "\n";
        return p;
      }
      for (const float y : block) p.output_clipped += std::fabs(y) >= 1.0f ? 1 : 0;
      p.output.insert(p.output.end(), block.begin(), block.end());
    }
    return p;
  }

  // Destroys the processor; for the last live session this waits for its final flush.
  void destroy() {
    qor_processor_destroy(processor_);
    processor_ = nullptr;
    qor_model_destroy(model_);
    model_ = nullptr;
  }

 private:
  QorModel* model_ = nullptr;
  QorProcessor* processor_ = nullptr;
  bool initialized_ = false;
  size_t block_index_ = 0;
};

std::string point_attributes(const std::string& model_id) {
  return std::string("session.id=string_value:") + kSessionId +
         ";sdk.version=string_value:0.25.1-c;model.id=string_value:" + model_id;
}

const qor_testing::DecodedPoint* point_of(const DecodedRequest& r, const char* name) {
  const qor_testing::DecodedMetric* m = r.metric(name);
  return m == nullptr || m->points.size() != 1 ? nullptr : &m->points[0];
}

// The final flush of a session that processed `p` and nothing else.
std::string final_request_problems(const DecodedRequest& r, const Processed& p) {
  std::string problems = qor_testing::usage_request_problems(
      r, point_attributes(p.model_id),
      {{"usage.processed", std::to_string(kBlocks * kBlock * 1000 / kRate)},
       {"usage.disallowed", "0"},
       {"audio.sample_rate", std::to_string(kRate)},
       {"audio.channels", "1"},
       {"audio.frame_size", std::to_string(kBlock)},
       {"processor.bypass", "0"},
       {"processor.vad_created", "0"},
       {"experimental.audio.input_clipping_samples", std::to_string(p.input_clipped)},
       {"experimental.audio.output_clipping_samples", std::to_string(p.output_clipped)},
       {"processor.output_delay", std::to_string(p.delay)}});
  const auto* level = point_of(r, "processor.enhancement_level");
  if (level != nullptr &&
      std::strtod(level->value.c_str(), nullptr) != static_cast<double>(p.level)) {
    problems += "enhancement level " + level->value + "\n";
  }
  // Values that depend on the machine's speed or the network's weights: their relations.
  const auto* avg = point_of(r, "experimental.processor.process_duration_avg");
  const auto* max = point_of(r, "experimental.processor.process_duration_max");
  if (avg != nullptr && max != nullptr) {
    const double a = std::strtod(avg->value.c_str(), nullptr);
    const double m = std::strtod(max->value.c_str(), nullptr);
    if (!(a > 0.0 && a <= m))
      problems += "average " + avg->value + " against maximum " + max->value + "\n";
  }
  // The processor's energy detector decides which processed audio is speech.
  const auto* speech = point_of(r, "experimental.vad.speech_duration");
  if (speech != nullptr &&
      std::strtoull(speech->value.c_str(), nullptr, 10) > kBlocks * kBlock * 1000 / kRate) {
    problems += "more speech than audio: " + speech->value + "\n";
  }
  const auto* violations = point_of(r, "experimental.processor.realtime_violations");
  if (violations != nullptr && std::strtoull(violations->value.c_str(), nullptr, 10) > kBlocks) {
    problems += "more violations than calls: " + violations->value + "\n";
  }
  const auto* snr = point_of(r, "experimental.audio.snr");
  if (snr != nullptr && !std::isfinite(std::strtod(snr->value.c_str(), nullptr))) {
    problems += "signal-to-noise ratio " + snr->value + "\n";
  }
  return problems;
}

// Runs `body` in a forked child with a clean exporter environment and a collector started
// with `args`, which OTEL_EXPORTER_OTLP_METRICS_ENDPOINT names; returns the problems.
std::string with_collector(const std::vector<std::string>& args,
                           const std::function<std::string(CollectorProcess&)>& body,
                           std::chrono::seconds limit = 180s) {
  model_path();
  return qor_testing::run_in_child(
      [&] {
        clear_exporter_environment();
        CollectorProcess collector(args);
        if (collector.port() == 0) return std::string("no collector");
        setenv("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", collector.url().c_str(), 1);
        return body(collector);
      },
      limit);
}

TEST(OtlpSessionExport, FirstExportAtStartThenTheSixteenInstrumentsInTheFinalFlush) {
  EXPECT_EQ(with_collector({},
                           [](CollectorProcess& collector) {
                             // The general variable gets the metrics path appended; the resource variables
                             // must not reach the exported data.
                             unsetenv("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT");
                             setenv("OTEL_EXPORTER_OTLP_ENDPOINT", collector.url("").c_str(), 1);
                             setenv("OTEL_SERVICE_NAME", "somebody-else", 1);
                             setenv("OTEL_RESOURCE_ATTRIBUTES",
                                    "service.name=other,deployment.environment=x", 1);
                             Processor processor(true);
                             if (!processor.ok()) return std::string("processor refused");
                             // Nothing processed yet: the first export, due at session start, carries the
                             // resource and no data.
                             if (!collector.wait_for_requests(1, 60s))
                               return std::string("no first export");
                             const Processed processed = processor.process();
                             processor.destroy();
                             const std::vector<DecodedRequest> requests = collector.stop();
                             std::ostringstream problems;
                             problems << processed.problems;
                             // The first export, sent once more by the final flush when the shutdown cut it
                             // off before its answer, then the final collection.
                             if (requests.size() != 2 && requests.size() != 3) {
                               problems << requests.size() << " requests\n";
                               return problems.str();
                             }
                             for (const DecodedRequest& r : requests) {
                               if (r.target != "/v1/metrics")
                                 problems << "target " << r.target << "\n";
                               if (r.content_type != "application/x-protobuf")
                                 problems << "content type\n";
                             }
                             for (size_t i = 0; i + 1 < requests.size(); ++i) {
                               problems << qor_testing::resource_problems(requests[i]);
                               if (!requests[i].metrics.empty())
                                 problems << "the first export carries data\n";
                             }
                             problems << final_request_problems(requests.back(), processed);
                             return problems.str();
                           }),
            "");
}

TEST(OtlpSessionExport, SessionIntervalPacesCumulativeExports) {
  EXPECT_EQ(with_collector({},
                           [](CollectorProcess& collector) {
                             Processor processor(true, 20);
                             if (!processor.ok()) return std::string("processor refused");
                             // Processing goes on until exports of the running session have arrived; the
                             // default interval (60 s) would give only the first one by then.
                             std::string problems;
                             size_t blocks = 0;
                             while (!collector.wait_for_requests(5, 0ms)) {
                               if (blocks > 1'000'000) return std::string("no periodic exports");
                               problems += processor.process(10).problems;
                               blocks += 10;
                             }
                             processor.destroy();
                             const std::vector<DecodedRequest> requests = collector.stop();
                             // The clipping counters are cumulative: never falling from one export to the
                             // next, and in the end every clipped input sample of the session.
                             uint64_t last = 0;
                             for (const DecodedRequest& r : requests) {
                               const auto* p =
                                   point_of(r, "experimental.audio.input_clipping_samples");
                               if (p == nullptr) continue;
                               const uint64_t value = std::strtoull(p->value.c_str(), nullptr, 10);
                               if (value < last) problems += "counter fell to " + p->value + "\n";
                               last = value;
                             }
                             if (last != blocks / 10 * 2) {
                               problems += "last count " + std::to_string(last) + " for " +
                                           std::to_string(blocks) + " blocks\n";
                             }
                             return problems;
                           }),
            "");
}

TEST(OtlpSessionExport, CompressionSettingSendsNothingWhileProcessingWorks) {
  EXPECT_EQ(
      with_collector({},
                     [](CollectorProcess& collector) {
                       setenv("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip", 1);
                       Processor exporting(true);
                       Processor silent(false);
                       if (!exporting.ok() || !silent.ok()) return std::string("processor refused");
                       const Processed with = exporting.process();
                       const Processed without = silent.process();
                       exporting.destroy();
                       silent.destroy();  // the last session: its task and the other have ended
                       std::string problems = with.problems + without.problems;
                       if (with.output != without.output) problems += "the audio differs\n";
                       const auto requests = collector.stop();
                       if (!requests.empty())
                         problems += std::to_string(requests.size()) + " requests\n";
                       return problems;
                     }),
      "");
}

TEST(OtlpSessionExport, RedirectIsNotFollowed) {
  EXPECT_EQ(
      with_collector(
          {},
          [](CollectorProcess& target) {
            CollectorProcess redirecting({"--mode", "redirect", "--redirect-to", target.url()});
            if (redirecting.port() == 0) return std::string("no redirecting collector");
            setenv("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", redirecting.url().c_str(), 1);
            setenv("OTEL_EXPORTER_OTLP_HEADERS", (std::string("x-api-key=") + kSecret).c_str(), 1);
            Processor processor(true);
            if (!processor.ok()) return std::string("processor refused");
            std::string problems = processor.process().problems;
            processor.destroy();
            const auto asked = redirecting.stop();
            // The first export (perhaps sent again by the final flush) and the final one.
            if (asked.size() < 2 || asked.size() > 3) {
              problems += std::to_string(asked.size()) + " requests redirected\n";
            }
            for (const DecodedRequest& r : asked) {
              if (r.headers.count("x-api-key") == 0) problems += "header not sent\n";
            }
            // The credentials never went anywhere else.
            if (!target.stop().empty()) problems += "the redirect was followed\n";
            return problems;
          }),
      "");
}

TEST(OtlpSessionExport, ZeroTimeoutDoesNotHoldTheLastDestroyForEver) {
  EXPECT_EQ(with_collector(
                {"--mode", "silent"},
                [](CollectorProcess& silent) {
                  setenv("OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "0", 1);
                  Processor processor(true);
                  if (!processor.ok()) return std::string("processor refused");
                  // The first export hangs at a server that never answers.
                  if (!silent.wait_for_requests(1, 60s)) return std::string("no first export");
                  std::string problems = processor.process().problems;
                  // Ends with the final flush's requests, each at the default limit of 10 s;
                  // without a limit it would wait for ever, and the child would be killed.
                  processor.destroy();
                  if (silent.stop().empty()) problems += "no request\n";
                  return problems;
                },
                120s),
            "");
}

// Whether a client with the TLS library's default trust gets an answer from `url`.
bool default_client_reaches(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return code == CURLE_OK;
}

TEST(OtlpSessionExport, PrivateAuthorityIsRefusedEvenWhenTheSystemTrustsIt) {
  model_path();
  qor_testing::TestPki pki;
  ASSERT_TRUE(pki.ok);
  const std::string ca = pki.file("ca.pem");
  const std::string dir = pki.dir.path().string();
  const std::vector<std::string> args = pki.server_args();
  const std::string outcome = qor_testing::run_in_child(
      [&] {
        // The system's store now holds the private authority alone, and the TLS library's
        // variables name it too.
        if (!qor_testing::system_store_trusts_only(ca)) return std::string("no namespaces");
        clear_exporter_environment();
        setenv("SSL_CERT_FILE", ca.c_str(), 1);
        setenv("SSL_CERT_DIR", dir.c_str(), 1);
        setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
        CollectorProcess collector(args);
        if (collector.port() == 0) return std::string("no collector");
        std::string problems;
        if (!default_client_reaches(collector.url("/", true))) {
          problems += "a client with the system's trust does not reach the server\n";
        }
        setenv("OTEL_EXPORTER_OTLP_ENDPOINT", collector.url("", true).c_str(), 1);
        Processor processor(true);
        if (!processor.ok()) return std::string("processor refused");
        problems += processor.process().problems;
        processor.destroy();
        // The session did reach the server, and refused it at the handshake.
        if (!collector.wait_for_refused_handshakes(1, 60s)) problems += "no handshake refused\n";
        if (!collector.stop().empty()) problems += "a request got through\n";
        return problems;
      },
      180s);
  if (outcome == "no namespaces") GTEST_SKIP() << "this machine makes no user and mount namespaces";
  EXPECT_EQ(outcome, "");
}

}  // namespace
