// Collector and analyzer entries: the pair is created together from one analysis model; the
// collector buffers on the audio thread, the analyzer analyses on any one other thread.

#include <exception>
#include <memory>
#include <new>
#include <utility>
#include <variant>

#include "core/entry/entry_api.h"
#include "core/entry/model.h"
#include "core/entry/result_codes.h"
#include "core/qor-processor/src/collector.h"

struct QorCollector {
  std::unique_ptr<qor_processor::collector::CollectorCore> core;
};

struct QorAnalyzer {
  std::unique_ptr<qor_processor::collector::AnalyzerCore> core;
};

namespace {

namespace collector = qor_processor::collector;

// The decoded description inside the loaded model, sharing its reference count, so the pair
// keeps the file mapping alive.
collector::AnalyzerCore::Model description_of(const QorModel* model) {
  // This shared pointer holds a reference to the loaded model while the member address below is
  // taken.
  qor_entry::SharedModel loaded = qor_entry::share_model(model);
  const qormodel::container::ModelDescription* description = &loaded->description;
  // The aliasing constructor takes over the reference of `loaded` but points at the description
  // inside it. The address was read beforehand because `loaded` is null once moved from.
  return collector::AnalyzerCore::Model(std::move(loaded), description);
}

}  // namespace

// Either both handles are handed out or neither: the output pointers are written only after both
// allocations have succeeded, so on any error the caller's variables keep their old values and
// there is nothing to destroy.
QOR_API QorErrorCode qor_analyzer_pair_create(QorCollector** out_collector,
                                              QorAnalyzer** out_analyzer,
                                              const QorModel* model) noexcept {
  if (out_collector == nullptr || out_analyzer == nullptr || model == nullptr) {
    return QOR_ERROR_NULL_POINTER;
  }
  try {
    collector::PairResult made = collector::create_pair(description_of(model));
    // The variant holds either an error or the finished pair, so once this test fails the std::get
    // below cannot throw.
    if (auto* error = std::get_if<qor_processor::ProcessorError>(&made)) {
      return qor_entry::processor_error_code(*error);
    }
    collector::Pair& pair = std::get<collector::Pair>(made);
    auto* c = new QorCollector{std::move(pair.collector)};
    // The non-throwing form matters here: `c` is a raw pointer, and an exception would jump to the
    // handler below without deleting it. On null the initializer is not run, so the analyzer core
    // stays in `pair` and is released together with `made`.
    auto* a = new (std::nothrow) QorAnalyzer{std::move(pair.analyzer)};
    if (a == nullptr) {
      delete c;
      return QOR_ERROR_INTERNAL;
    }
    *out_collector = c;
    *out_analyzer = a;
    return QOR_ERROR_SUCCESS;
  } catch (const std::exception&) {
    // Allocation failures while building the pair; whatever was built is released.
    return QOR_ERROR_INTERNAL;
  }
}

QOR_API QorErrorCode qor_collector_initialize(QorCollector* collector, uint32_t sample_rate,
                                              size_t block_size,
                                              bool variable_block_size) noexcept {
  if (collector == nullptr) return QOR_ERROR_NULL_POINTER;
  // The entry is noexcept, so an exception that got past this block would end the process instead
  // of reaching the caller as an error code.
  try {
    return qor_entry::processor_error_code(
        collector->core->initialize(sample_rate, block_size, variable_block_size));
  } catch (const std::exception&) {
    // Sizes that could not be allocated: the rate or block size cannot be served.
    return QOR_ERROR_AUDIO_CONFIG_UNSUPPORTED;
  }
}

QOR_API QorErrorCode qor_collector_buffer(QorCollector* collector, const float* samples,
                                          size_t count) noexcept {
  // A null `samples` is refused even when `count` is 0.
  if (collector == nullptr || samples == nullptr) return QOR_ERROR_NULL_POINTER;
  return qor_entry::processor_error_code(collector->core->buffer({samples, count}));
}

// Frees only the collector's handle; the analyzer has its own and needs its own destroy call. Null
// is accepted, since deleting a null pointer does nothing.
QOR_API void qor_collector_destroy(QorCollector* collector) noexcept { delete collector; }

QOR_API QorErrorCode qor_analyzer_analyze_buffered(QorAnalyzer* analyzer,
                                                   QorAnalysisResult* out) noexcept {
  if (analyzer == nullptr || out == nullptr) return QOR_ERROR_NULL_POINTER;
  // Scores go into a local first, so a failed analysis leaves the caller's `out` untouched.
  collector::AnalysisScores scores;
  const qor_processor::ProcessorResult result = analyzer->core->analyze(scores);
  if (!result.ok()) return qor_entry::processor_error_code(result);
  *out =
      QorAnalysisResult{scores.risk_score,         scores.speaker_reverb, scores.speaker_loudness,
                        scores.interfering_speech, scores.noise,          scores.codec_degradation,
                        scores.packet_loss};
  return QOR_ERROR_SUCCESS;
}

QOR_API QorErrorCode qor_analyzer_reset(QorAnalyzer* analyzer) noexcept {
  if (analyzer == nullptr) return QOR_ERROR_NULL_POINTER;
  analyzer->core->reset();
  return QOR_ERROR_SUCCESS;
}

QOR_API QorErrorCode qor_analyzer_terminate_session(QorAnalyzer* analyzer) noexcept {
  if (analyzer == nullptr) return QOR_ERROR_NULL_POINTER;
  analyzer->core->terminate_session();
  return QOR_ERROR_SUCCESS;
}

QOR_API QorErrorCode qor_analyzer_terminate_session_nowait(QorAnalyzer* analyzer,
                                                           bool* wait_owed) noexcept {
  // `wait_owed` is checked before the session is stopped, so a call with a null flag has no effect
  // on the session. Otherwise the flag receives what stop_session returns, which
  // qor_analyzer_terminate_session has no way to report.
  if (analyzer == nullptr || wait_owed == nullptr) return QOR_ERROR_NULL_POINTER;
  *wait_owed = analyzer->core->stop_session();
  return QOR_ERROR_SUCCESS;
}

QOR_API void qor_analyzer_destroy(QorAnalyzer* analyzer) noexcept { delete analyzer; }
