#pragma once
// Benchmarks only: a network preset of the test model writer (tests/support/qormodel.py),
// written at run time and decoded from a 64-byte-aligned buffer that the description views.

#include <cstdint>
#include <memory>

#include "qormodel/src/container/deserialization.h"

namespace qor_bench {

struct PresetModel {
  struct AlignedFree {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t, AlignedFree> bytes;
  std::unique_ptr<qormodel::container::ModelDescription> model;
};

// Empty `model` when the writer cannot run or the file does not decode.
PresetModel load_preset(const char* preset);

}  // namespace qor_bench
