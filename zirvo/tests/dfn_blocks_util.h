#pragma once
// Helpers of the Dfn block suites: the NumPy reference cases (written once per test process by
// tests/support/reference/dfn_blocks_reference.py), tensors over a case's arrays, and the comparison with the
// double-precision results.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/cpp/reference_data.h"
#include "zirvo/src/tensor/tensor.h"

namespace dfn_test {

using qor_testing::ReferenceCase;
using qor_testing::ReferenceCases;
using zirvo::tensor::Tensor;

// Every comparison with the references allows |got - want| <= kTolerance * (1 + |want|): the
// blocks sum at most a few hundred single-precision terms of magnitude about 1, and the GRU
// cell's gates use a fast exponential accurate to a few units in 1e-6.
inline constexpr double kTolerance = 3e-5;

// The cases, generated on first use and kept for the life of the process.
inline const ReferenceCases& references() {
  static const ReferenceCases* cases =
      new ReferenceCases("tests/support/reference/dfn_blocks_reference.py");
  return *cases;
}

inline std::vector<const ReferenceCase*> cases_of(const std::string& kind) {
  std::vector<const ReferenceCase*> out;
  for (const auto& c : references().cases()) {
    if (c.text("kind") == kind) out.push_back(&c);
  }
  return out;
}

// The float arrays of one case, loaded once and kept at stable addresses, so that borrowed
// tensors (the blocks' weights) can view them.
class CaseArrays {
 public:
  explicit CaseArrays(const ReferenceCase& c) : case_(c) {}

  bool has(const std::string& what) { return !values(what).empty(); }
  std::vector<float>& values(const std::string& what) {
    auto it = floats_.find(what);
    if (it == floats_.end()) {
      it = floats_.emplace(what, references().array<float>(case_, what)).first;
    }
    return it->second;
  }
  Tensor tensor(const std::string& what, std::initializer_list<uint64_t> extents) {
    const auto& v = values(what);
    Tensor t = Tensor::borrowed_contiguous(v.data(), extents);
    EXPECT_EQ(t.len, v.size()) << case_.name() << "." << what;
    return t;
  }
  std::optional<Tensor> optional_tensor(const std::string& what,
                                        std::initializer_list<uint64_t> extents) {
    if (!has(what)) return std::nullopt;
    return tensor(what, extents);
  }
  std::vector<double> want(const std::string& what = "want") {
    return references().array<double>(case_, what);
  }
  std::vector<uint64_t> shape() { return references().array<uint64_t>(case_, "shape"); }

 private:
  const ReferenceCase& case_;
  std::map<std::string, std::vector<float>> floats_;
};

inline std::vector<float> values_of(const Tensor& t) {
  return std::vector<float>(t.data, t.data + t.element_count());
}

inline std::vector<uint64_t> dims_of(const Tensor& t) {
  const auto d = t.dims();
  return std::vector<uint64_t>(d.begin(), d.end());
}

inline void expect_matches(const std::vector<float>& got, const std::vector<double>& want,
                           const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  ASSERT_FALSE(want.empty()) << label;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], kTolerance * (1.0 + std::fabs(want[i]))) << label << " at " << i;
  }
}

}  // namespace dfn_test
