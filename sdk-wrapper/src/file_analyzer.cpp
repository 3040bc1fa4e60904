/*
 * Cuts a mono buffer into five-second windows and runs them through one collector and analyzer
 * pair. analyze checks the rate, step and block size, initialises the collector, then for each
 * window start resets the analyzer, feeds blocks to the collector and asks for one result. The
 * pair outlives the call, so the collector is initialised again on the next one. A failing core
 * call throws and loses the results gathered so far, while a stop returns them.
 */
#include "sdk-wrapper/src/file_analyzer.h"

#include <algorithm>

#include "sdk-wrapper/src/error.h"
#include "sdk-wrapper/src/model.h"

namespace qor_sdk_wrapper {

namespace {
constexpr uint64_t kWindowSeconds = 5;
}

std::vector<uint64_t> window_starts(uint64_t samples, uint64_t window, uint64_t step) {
  if (samples <= window) return {0};
  // The division drops a last window that would not fit: 12 samples, window 5 and step 3 give (12
  // - 5) / 3 + 1 = 3 starts: 0, 3 and 6.
  const uint64_t count = (samples - window) / step + 1;
  std::vector<uint64_t> starts;
  starts.reserve(count);
  for (uint64_t k = 0; k < count; ++k) starts.push_back(k * step);
  return starts;
}

FileAnalyzer::FileAnalyzer(const QorModel* model) {
  AnalyzerPair pair = new_analyzer_pair(model);
  analyzer_ = std::move(pair.analyzer);
  collector_ = std::move(pair.collector);
}

std::vector<QorAnalysisResult> FileAnalyzer::analyze(const QorModel* model,
                                                     std::span<const float> audio,
                                                     uint32_t sample_rate,
                                                     std::optional<uint64_t> step,
                                                     const std::function<bool()>& stop) {
  using Kind = SdkError::Kind;
  if (sample_rate == 0) throw SdkError(Kind::AudioConfigUnsupported);
  const uint64_t window = kWindowSeconds * sample_rate;  // at most 5 x (2^32 - 1): no overflow
  const uint64_t stride = step.value_or(window);
  // A zero step would be a division by zero in window_starts once the buffer is longer than one
  // window.
  if (stride == 0) throw SdkError(Kind::AudioConfigUnsupported);
  const size_t block = optimal_block_size(model, sample_rate);
  // With a block of 0 the feeding loop's offset would never advance.
  if (block == 0) throw SdkError(Kind::AudioConfigUnsupported);

  if (auto error = check(qor_collector_initialize(collector_.get(), sample_rate, block, false)))
    throw *error;
  collector_initialized_ = true;

  const uint64_t n = audio.size();
  const std::vector<uint64_t> starts = window_starts(n, window, stride);
  std::vector<QorAnalysisResult> results;
  results.reserve(starts.size());
  std::vector<float> padded(block);
  const auto stopped = [&stop] { return stop && stop(); };
  for (const uint64_t start : starts) {
    // The request makes the collector clear its state at this window's first block, so no
    // audio of an earlier window reaches this one.
    expect_zero(qor_analyzer_reset(analyzer_.get()), "qor_analyzer_reset");
    // Whole blocks are fed until the window is covered, so the last may reach past its end: a
    // window of 80000 samples with blocks of 480 takes 167 blocks, 80160 samples.
    for (uint64_t offset = 0; offset < window; offset += block) {
      if (stopped()) return results;
      const uint64_t p = start + offset;
      const float* samples = padded.data();
      // p + B <= N, written so that it cannot wrap: a block may start past the buffer's end
      // when the buffer is shorter than one window.
      if (p <= n && n - p >= block) {
        samples = audio.data() + p;
      } else {
        // The buffer is reused, so samples of an earlier partial block must be cleared before the
        // tail is copied in.
        std::fill(padded.begin(), padded.end(), 0.0f);
        if (p < n)
          std::copy(audio.begin() + static_cast<std::ptrdiff_t>(p), audio.end(), padded.begin());
      }
      if (auto error = check(qor_collector_buffer(collector_.get(), samples, block))) throw *error;
    }
    if (stopped()) return results;
    QorAnalysisResult result{};
    if (auto error = check(qor_analyzer_analyze_buffered(analyzer_.get(), &result))) throw *error;
    results.push_back(result);
  }
  return results;
}

}  // namespace qor_sdk_wrapper
