/*
 * Loads a model file into an owning handle and asks the core about it. A failed load is thrown as
 * an SdkError the caller can report, while a failed rate or block size query is a fault.
 */
#include "sdk-wrapper/src/model.h"

#include "sdk-wrapper/src/error.h"

namespace qor_sdk_wrapper {

ModelHandle load_model(const std::string& path) {
  QorModel* model = nullptr;
  if (auto error = check(qor_model_create_from_file(&model, path.c_str()))) throw *error;
  // The null check comes before the handle takes ownership, so a returned ModelHandle is never
  // empty.
  return ModelHandle(expect_handle(model));
}

const char* model_id(const QorModel* model) noexcept { return qor_model_get_id(model); }

uint32_t optimal_sample_rate(const QorModel* model) {
  uint32_t rate = 0;
  expect_zero(qor_model_get_optimal_sample_rate(model, &rate), "qor_model_get_optimal_sample_rate");
  return rate;
}

size_t optimal_block_size(const QorModel* model, uint32_t sample_rate) {
  size_t block = 0;
  expect_zero(qor_model_get_optimal_block_size(model, sample_rate, &block),
              "qor_model_get_optimal_block_size");
  return block;
}

}  // namespace qor_sdk_wrapper
