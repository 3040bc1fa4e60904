#pragma once
// AnalysisResult: the seven scores of one analysis, read-only.

#include <Python.h>

#include "include/qor.h"
#include "src/frame/classes.h"
#include "src/frame/ref.h"

namespace qor_sdk::analyzer {

struct AnalysisResultFields {
  QorAnalysisResult scores;
};

call_frame::LazyClass& analysis_result_class();

// A new AnalysisResult holding `scores`.
call_frame::Ref new_analysis_result(const QorAnalysisResult& scores);

}  // namespace qor_sdk::analyzer
