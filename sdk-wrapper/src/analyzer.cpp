#include "sdk-wrapper/src/analyzer.h"

#include "sdk-wrapper/src/error.h"
#include "sdk-wrapper/src/global.h"

namespace qor_sdk_wrapper {

AnalyzerPair new_analyzer_pair(const QorModel* model) {
  // The wrapper's own binding id; without effect once the host binding has declared its own.
  set_sdk_id(2);
  QorCollector* collector = nullptr;
  QorAnalyzer* analyzer = nullptr;
  if (auto error = check(qor_analyzer_pair_create(&collector, &analyzer, model))) throw *error;
  // Owned before any check, so a fault below releases whichever handle was written.
  AnalyzerPair pair{CollectorHandle(collector), AnalyzerHandle(analyzer)};
  expect_handle(collector, "C library returned success but null collector pointer");
  expect_handle(analyzer, "C library returned success but null analyzer pointer");
  return pair;
}

bool terminate_session_nowait(QorAnalyzer* analyzer) {
  bool wait_owed = false;
  expect_zero(qor_analyzer_terminate_session_nowait(analyzer, &wait_owed),
              "qor_analyzer_terminate_session_nowait");
  return wait_owed;
}

}  // namespace qor_sdk_wrapper
