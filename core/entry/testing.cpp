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

// A voice-activity runner that answers from its script. Owned by the core.
struct ScriptedVadRunner final : model_runner::Runner {
  explicit ScriptedVadRunner(std::vector<float> script) : scores(std::move(script)) {}

  float process_vad(const Bin*, std::uint64_t) noexcept override {
    const float score = next < scores.size() ? scores[next] : 0.0f;
    ++next;
    return score;
  }
  void reset() noexcept override { next = 0; }

  std::vector<float> scores;
  std::size_t next = 0;
};

}  // namespace

}  // namespace qor_entry

QOR_API QorErrorCode qor_testing_vad_create_scripted(QorVad** out, const QorModel* model,
                                                     const float* scores, size_t count) noexcept {
  using qor_processor::ProcessorCore;
  using qor_processor::ProcessorError;
  if (out == nullptr || model == nullptr || (scores == nullptr && count > 0)) {
    return QOR_ERROR_NULL_POINTER;
  }
  model_runner::ModelRunner runner(
      model_runner::RunnerKind::Vad,
      std::make_unique<qor_entry::ScriptedVadRunner>(std::vector<float>(scores, scores + count)));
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
