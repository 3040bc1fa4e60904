#pragma once
// FileAnalyzer: analysis of a whole mono buffer in five-second windows.

#include "src/frame/classes.h"

namespace qor_sdk::file_analyzer {

call_frame::LazyClass& file_analyzer_class();

}  // namespace qor_sdk::file_analyzer
