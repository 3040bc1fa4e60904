// Writes every output of one model over a fixed signal, block by block, so that two builds of
// the core can be compared byte for byte (bench/bitexact.py builds this program against each
// tree and compares the files). Only the C entries are used, so any build of the core links it.
//
//   qor_bitexact_dump MODEL RATE BLOCK SIGNAL OUT
//
// SIGNAL is `clean` (noise and tones) or `nonfinite` (the same with NaN, +inf and -inf samples
// and a run of huge values inserted part-way). The model decides the object: a processor for
// enhancement models (the enhanced blocks), a detector for voice-activity models (per block the
// raw probability and the decision), a collector/analyzer pair for analysis models (the seven
// scores after every block once a window is full). OUT receives, per block, the block index
// and the bytes of that block's outputs, so the first differing block is easy to find.
// Exit status 3 means the model fits none of the three objects.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "include/qor.h"

namespace {

// Six seconds (longer than an analysis window) of a deterministic test signal: uniform noise
// from a fixed linear congruential generator plus two tones, in full scale below 1.
std::vector<float> make_signal(uint32_t rate, bool nonfinite) {
  const std::size_t n = static_cast<std::size_t>(rate) * 6;
  std::vector<float> s(n);
  uint32_t state = 12345u;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    const double t = static_cast<double>(i) / rate;
    s[i] = 0.2f * noise + static_cast<float>(0.3 * std::sin(2 * M_PI * 220.0 * t) +
                                             0.1 * std::sin(2 * M_PI * 1375.0 * t));
  }
  if (nonfinite) {
    const float inf = std::numeric_limits<float>::infinity();
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf};
    for (int k = 0; k < 3; ++k) s[n / 2 + static_cast<std::size_t>(k) * (rate / 7)] = values[k];
    for (std::size_t i = 0; i < 64; ++i) s[n / 3 + i] = (i % 2 ? -3e38f : 3e38f);
  }
  return s;
}

struct Out {
  std::FILE* f;
  void block(uint64_t index, const void* data, std::size_t bytes) const {
    std::fwrite(&index, sizeof index, 1, f);
    std::fwrite(data, 1, bytes, f);
  }
};

int fail(const char* what, int code) {
  std::fprintf(stderr, "qor_bitexact_dump: %s (code %d)\n", what, code);
  return 2;
}

int run_processor(QorProcessor* p, uint32_t rate, std::size_t block, std::vector<float>& s,
                  const Out& out) {
  if (int rc = qor_processor_initialize(p, rate, block, false)) return fail("initialize", rc);
  for (std::size_t at = 0, i = 0; at + block <= s.size(); at += block, ++i) {
    if (int rc = qor_processor_process(p, s.data() + at, block)) return fail("process", rc);
    out.block(i, s.data() + at, block * sizeof(float));
  }
  return 0;
}

int run_vad(QorVad* v, uint32_t rate, std::size_t block, const std::vector<float>& s,
            const Out& out) {
  if (int rc = qor_vad_initialize(v, rate, block, false)) return fail("initialize", rc);
  QorVadContext* c = nullptr;
  if (int rc = qor_vad_context_create(&c, v)) return fail("context", rc);
  int status = 0;
  for (std::size_t at = 0, i = 0; at + block <= s.size(); at += block, ++i) {
    if (int rc = qor_vad_process(v, s.data() + at, block)) {
      status = fail("process", rc);
      break;
    }
    float probability = 0.0f;
    bool speech = false;
    qor_vad_context_get_raw_probability(c, &probability);
    qor_vad_context_is_speech_detected(c, &speech);
    unsigned char bytes[sizeof probability + 1];
    std::memcpy(bytes, &probability, sizeof probability);
    bytes[sizeof probability] = speech ? 1 : 0;
    out.block(i, bytes, sizeof bytes);
  }
  qor_vad_context_destroy(c);
  return status;
}

int run_analyzer(QorCollector* c, QorAnalyzer* a, uint32_t rate, std::size_t block,
                 const std::vector<float>& s, const Out& out) {
  if (int rc = qor_collector_initialize(c, rate, block, false)) return fail("initialize", rc);
  // One analysis every quarter second keeps the large networks' runs short.
  const std::size_t every = std::max<std::size_t>(1, rate / 4 / block);
  for (std::size_t at = 0, i = 0; at + block <= s.size(); at += block, ++i) {
    if (int rc = qor_collector_buffer(c, s.data() + at, block)) return fail("buffer", rc);
    if (i % every != 0) continue;
    QorAnalysisResult r{};
    const int rc = qor_analyzer_analyze_buffered(a, &r);
    if (rc == 0) out.block(i, &r, sizeof r);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: qor_bitexact_dump MODEL RATE BLOCK clean|nonfinite OUT\n");
    return 2;
  }
  const uint32_t rate = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const std::size_t block = std::strtoul(argv[3], nullptr, 10);
  std::vector<float> signal = make_signal(rate, std::strcmp(argv[4], "nonfinite") == 0);
  QorModel* model = nullptr;
  if (int rc = qor_model_create_from_file(&model, argv[1])) return fail("model", rc);
  const QorOtelConfig otel{0, nullptr, 0};
  std::FILE* f = std::fopen(argv[5], "wb");
  if (f == nullptr) return fail("output file", 0);
  const Out out{f};
  int status = 3;
  QorProcessor* p = nullptr;
  QorVad* v = nullptr;
  QorCollector* c = nullptr;
  QorAnalyzer* a = nullptr;
  if (qor_processor_create(&p, model, &otel) == 0) {
    status = run_processor(p, rate, block, signal, out);
    qor_processor_destroy(p);
  } else if (qor_vad_create(&v, model, &otel) == 0) {
    status = run_vad(v, rate, block, signal, out);
    qor_vad_destroy(v);
  } else if (qor_analyzer_pair_create(&c, &a, model) == 0) {
    status = run_analyzer(c, a, rate, block, signal, out);
    qor_collector_destroy(c);
    qor_analyzer_destroy(a);
  }
  std::fclose(f);
  qor_model_destroy(model);
  return status;
}
