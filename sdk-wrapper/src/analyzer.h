#pragma once
// Wrapper over the collector and analyzer entries: owned handles and the pair constructor.

#include <memory>

#include "include/qor.h"

namespace qor_sdk_wrapper {

struct CollectorDestroy {
  void operator()(QorCollector* collector) const noexcept { qor_collector_destroy(collector); }
};
struct AnalyzerDestroy {
  // Ends the analyzer's telemetry session; may wait when it is the last live session.
  void operator()(QorAnalyzer* analyzer) const noexcept { qor_analyzer_destroy(analyzer); }
};

using CollectorHandle = std::unique_ptr<QorCollector, CollectorDestroy>;
using AnalyzerHandle = std::unique_ptr<QorAnalyzer, AnalyzerDestroy>;

struct AnalyzerPair {
  CollectorHandle collector;
  AnalyzerHandle analyzer;
};

// Creates a collector/analyzer pair from `model` (an analysis model). A non-zero result code
// is thrown as its SdkError (105, a model of another kind: ModelTypeUnsupported); success
// without a handle is a fault.
AnalyzerPair new_analyzer_pair(const QorModel* model);

// Ends the analyzer's telemetry session without waiting: true when this call ended the last
// live session, whose wait (wait_final_exports) is then the caller's. A failure is a fault.
[[nodiscard]] bool terminate_session_nowait(QorAnalyzer* analyzer);

}  // namespace qor_sdk_wrapper
