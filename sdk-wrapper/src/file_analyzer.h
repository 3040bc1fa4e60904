#pragma once
// Analysis of a whole mono buffer already in memory: independent five-second windows whose
// starts advance by a step, each fed through the pair's collector block by block and analysed
// once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "include/qor.h"
#include "sdk-wrapper/src/analyzer.h"

namespace qor_sdk_wrapper {

// The window starts for `samples` samples, windows of `window` samples and a step of `step`
// (both at least 1): k x step while the window lies wholly inside the buffer, or the single
// start 0 when the buffer is no longer than one window.
std::vector<uint64_t> window_starts(uint64_t samples, uint64_t window, uint64_t step);

class FileAnalyzer {
 public:
  // Creates the pair (the collector is configured per call). Throws as new_analyzer_pair.
  explicit FileAnalyzer(const QorModel* model);

  // One result per window, in window order, for `audio` at `sample_rate` Hz, windows of five
  // seconds and starts `step` samples apart (one window length when absent). Throws SdkError:
  // AudioConfigUnsupported for a rate of 0, a step of 0, a block size of 0 at that rate, or a
  // rate the collector refuses; the mapped error of a failing buffer or analysis call (code 7,
  // Internal, when the model's window needs more hops than a window delivers). `model` is the
  // one the pair was made from. Blocks are read from `audio` in place while they lie wholly
  // inside it; only a block that reaches past its end is copied, zero-padded.
  //
  // `stop`, when given, is asked before every block and every analysis; once it says true the
  // call returns at once with the results so far (the next call starts afresh).
  std::vector<QorAnalysisResult> analyze(const QorModel* model, std::span<const float> audio,
                                         uint32_t sample_rate, std::optional<uint64_t> step,
                                         const std::function<bool()>& stop = {});

  bool collector_initialized() const noexcept { return collector_initialized_; }

  // Ends the pair's telemetry session without waiting (see terminate_session_nowait).
  [[nodiscard]] bool terminate_session_nowait() {
    return qor_sdk_wrapper::terminate_session_nowait(analyzer_.get());
  }

 private:
  // The collector goes before the analyzer, whose release ends the session.
  AnalyzerHandle analyzer_;
  CollectorHandle collector_;
  bool collector_initialized_ = false;
};

}  // namespace qor_sdk_wrapper
