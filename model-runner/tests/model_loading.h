#pragma once
// Model files for the runner tests: written by the test model writer, kept in an aligned
// buffer and decoded; the description views the buffer, so the two live together.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qormodel/src/container/deserialization.h"
#include "qormodel/testing/model_files.h"

namespace model_runner_testing {

struct LoadedModel {
  std::unique_ptr<qormodel_testing::AlignedBytes> bytes;
  std::unique_ptr<qormodel::container::ModelDescription> model;  // null when unreadable
};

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

}  // namespace model_runner_testing
