// Test-only entries (include/qor_testing.h): a detector whose probabilities a test scripts,
// so that suites above the core can check the decision rules on chosen sequences.

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "core/entry/entry_api.h"
#include "core/entry/handles.h"
#include "core/entry/model.h"
#include "core/entry/result_codes.h"
#include "include/qor_testing.h"

namespace qor_entry {

namespace {

using model_runner::Bin;

// A voice-activity runner that answers from its script. Owned by the core through its
// release slot.
struct ScriptedVadRunner {
  std::vector<float> scores;
  std::size_t next = 0;

  static float process(void* p, const Bin*, std::uint64_t) noexcept {
    auto& r = *static_cast<ScriptedVadRunner*>(p);
    const float score = r.next < r.scores.size() ? r.scores[r.next] : 0.0f;
    ++r.next;
    return score;
  }
  static void reset(void* p) noexcept { static_cast<ScriptedVadRunner*>(p)->next = 0; }
  static void release(void* p) noexcept { delete static_cast<ScriptedVadRunner*>(p); }
};

constexpr model_runner::RunnerOps kScriptedOps{nullptr, nullptr, nullptr, &ScriptedVadRunner::process,
                                               nullptr, nullptr, &ScriptedVadRunner::reset, nullptr,
                                               nullptr, &ScriptedVadRunner::release};

}  // namespace

}  // namespace qor_entry

QOR_API QorErrorCode qor_testing_vad_create_scripted(QorVad** out, const QorModel* model,
                                                     const float* scores, size_t count) noexcept {
  using qor_processor::ProcessorCore;
  using qor_processor::ProcessorError;
  if (out == nullptr || model == nullptr || (scores == nullptr && count > 0)) {
    return QOR_ERROR_NULL_POINTER;
  }
  auto* script = new qor_entry::ScriptedVadRunner{std::vector<float>(scores, scores + count)};
  model_runner::ModelRunner runner(model_runner::RunnerKind::Vad, script, &qor_entry::kScriptedOps);
  // The core refuses a runner that does not fit the model's kind (a model other than Vad).
  const qor_entry::SharedModel loaded = qor_entry::share_model(model);
  auto made = ProcessorCore::create_with_runner(ProcessorCore::Model(loaded, &loaded->description),
                                                std::move(runner), std::nullopt);
  if (auto* error = std::get_if<ProcessorError>(&made)) {
    return qor_entry::processor_error_code(qor_processor::ProcessorResult(*error));
  }
  auto* handle = new QorVad{};
  handle->core = std::get<std::unique_ptr<ProcessorCore>>(std::move(made));
  *out = handle;
  return QOR_ERROR_SUCCESS;
}
