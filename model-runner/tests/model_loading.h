#pragma once
// Model files for the runner tests: written by the test model writer, kept in an aligned
// buffer and decoded; the description views the buffer, so the two live together.

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "model-runner/src/create_runner.h"
#include "qormodel/src/container/deserialization.h"
#include "qormodel/testing/model_files.h"
#include "tests/support/cpp/reference_data.h"

namespace model_runner_testing {

struct LoadedModel {
  std::unique_ptr<qormodel_testing::AlignedBytes> bytes;
  std::unique_ptr<qormodel::container::ModelDescription> model;  // null when unreadable
};

// The runner a creation made. A refusal fails the current test and gives an empty runner.
inline model_runner::ModelRunner made(model_runner::CreateRunnerResult result) {
  if (const auto* why = std::get_if<model_runner::Refusal>(&result)) {
    ADD_FAILURE() << "refused: " << why->text();
    return {};
  }
  return std::get<model_runner::ModelRunner>(std::move(result));
}

// Why a creation was refused; empty when it made a runner.
inline std::string refusal_of(const model_runner::CreateRunnerResult& result) {
  const auto* why = std::get_if<model_runner::Refusal>(&result);
  return why != nullptr ? std::string(why->text()) : std::string();
}

// One run of the writer for every argument line; each file decoded. A file the reader refuses
// fails the current test and leaves `model` null.
inline std::vector<LoadedModel> load_models(const std::vector<std::string>& args) {
  std::vector<LoadedModel> out;
  for (auto& file : qormodel_testing::write_models(args)) {
    LoadedModel m;
    m.bytes = std::make_unique<qormodel_testing::AlignedBytes>(file);
    auto decoded = qormodel::container::deserialization::read_model_container(m.bytes->data(),
                                                                              m.bytes->size());
    if (decoded.ok()) {
      m.model = std::make_unique<qormodel::container::ModelDescription>(std::move(decoded).value());
    } else {
      ADD_FAILURE() << "the writer's file was not readable";
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The writer's arguments for a reference case: its preset, then one --set per comma-separated
// field edit ("-" for none).
inline std::string writer_args(const qor_testing::ReferenceCase& c) {
  std::string args = "--preset " + c.text("preset");
  const std::string& edits = c.text("edits");
  if (edits == "-") return args;
  std::size_t start = 0;
  while (start <= edits.size()) {
    const std::size_t comma = std::min(edits.find(',', start), edits.size());
    args += " --set " + edits.substr(start, comma - start);
    start = comma + 1;
  }
  return args;
}

// The model file of every case of a reference script, in case order.
inline std::vector<LoadedModel> load_case_models(const qor_testing::ReferenceCases& cases) {
  std::vector<std::string> args;
  for (const qor_testing::ReferenceCase& c : cases.cases()) args.push_back(writer_args(c));
  return load_models(args);
}

// The position of the case called `name` among a script's cases.
inline std::size_t case_index(const qor_testing::ReferenceCases& cases, const std::string& name) {
  const auto& all = cases.cases();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].name() == name) return i;
  }
  throw std::runtime_error("no reference case " + name);
}

// The fixture of a runner's reference suite: the cases of the script `Suite::kScript` and their
// model files, made once for the suite (`Suite` is the fixture class deriving from this one).
template <typename Suite>
class ReferenceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cases_ = new qor_testing::ReferenceCases(Suite::kScript);
    models_ = new std::vector<LoadedModel>(load_case_models(*cases_));
  }
  static void TearDownTestSuite() {
    delete models_;
    delete cases_;
  }

  static std::size_t find(const std::string& name) { return case_index(*cases_, name); }
  static const qor_testing::ReferenceCase& find(const std::string& name, std::size_t& index) {
    index = find(name);
    return at(index);
  }
  static const qor_testing::ReferenceCase& at(std::size_t i) { return cases_->cases()[i]; }

  // A runner over case i's model, which the factory must build as a `kind` runner.
  static model_runner::ModelRunner create_as(std::size_t i, model_runner::RunnerKind kind) {
    const auto& model = (*models_)[i].model;
    if (model == nullptr) throw std::runtime_error("no model for " + at(i).name());
    model_runner::ModelRunner r = made(model_runner::create_runner(*model));
    if (r) {
      EXPECT_EQ(r.kind(), kind);
    }
    return r;
  }

  static inline qor_testing::ReferenceCases* cases_ = nullptr;
  static inline std::vector<LoadedModel>* models_ = nullptr;
};

// Interleaved real and imaginary parts as spectrum bins.
inline std::vector<std::complex<float>> as_bins(const std::vector<float>& interleaved) {
  std::vector<std::complex<float>> bins(interleaved.size() / 2);
  for (std::size_t k = 0; k < bins.size(); ++k) {
    bins[k] = std::complex<float>(interleaved[2 * k], interleaved[2 * k + 1]);
  }
  return bins;
}

}  // namespace model_runner_testing
