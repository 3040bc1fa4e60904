// Test-only entries (include/qor_testing.h): a detector whose probabilities a test scripts,
// so that suites above the core can check the decision rules on chosen sequences.

#include <memory>
#include <string_view>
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

// A voice-activity runner that answers from its script. Owned by the core, which also keeps
// the model it describes alive.
struct ScriptedVadRunner final : model_runner::VadRole {
  ScriptedVadRunner(const qormodel::container::ModelDescription& described,
                    std::vector<float> script)
      : model(&described), scores(std::move(script)) {}

  std::string_view model_id() const noexcept override { return model->identifier; }
  const qormodel::metadata::ModelMetadata& metadata() const noexcept override {
    return model->metadata;
  }
  float process_vad(const Bin*, std::uint64_t) noexcept override {
    const float score = next < scores.size() ? scores[next] : 0.0f;
    ++next;
    return score;
  }
  void reset() noexcept override { next = 0; }

  const qormodel::container::ModelDescription* model;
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
  const qor_entry::SharedModel loaded = qor_entry::share_model(model);
  model_runner::ModelRunner runner(std::make_unique<qor_entry::ScriptedVadRunner>(
      loaded->description, std::vector<float>(scores, scores + count)));
  // The core refuses a runner that does not fit the model's kind (a model other than Vad).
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
