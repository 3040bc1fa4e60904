// The test-only detector whose probabilities a test scripts (include/qor_testing.h): every
// hop publishes the next scripted value through the ordinary contexts, and a reset or an
// initialisation starts the script again.

#include <gtest/gtest.h>

#include <vector>

#include "core/entry/tests/entry_support.h"
#include "include/qor_testing.h"

namespace entry_testing {
namespace {

float probability(const QorVadContext* context) {
  float p = -1.0f;
  EXPECT_EQ(qor_vad_context_get_raw_probability(context, &p), 0);
  return p;
}

VadPtr scripted(const QorModel* model, const std::vector<float>& scores) {
  QorVad* vad = nullptr;
  EXPECT_EQ(qor_testing_vad_create_scripted(&vad, model, scores.data(), scores.size()), 0);
  return VadPtr(vad);
}

TEST(ScriptedVad, RefusesWhatTheDetectorRefuses) {
  const ModelPtr vad_model = load_model("vad");
  const ModelPtr enhancement = load_model("enhancement-bare");
  const float score = 0.5f;
  QorVad* out = nullptr;
  EXPECT_EQ(qor_testing_vad_create_scripted(nullptr, vad_model.get(), &score, 1), 1);
  EXPECT_EQ(qor_testing_vad_create_scripted(&out, nullptr, &score, 1), 1);
  EXPECT_EQ(qor_testing_vad_create_scripted(&out, vad_model.get(), nullptr, 1), 1);
  EXPECT_EQ(qor_testing_vad_create_scripted(&out, enhancement.get(), &score, 1), 105);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(qor_testing_vad_create_scripted(&out, vad_model.get(), nullptr, 0), 0);
  qor_vad_destroy(out);
}

// Over a model whose network no runner drives: the script stands in for it.
TEST(ScriptedVad, PublishesTheScriptHopByHopAndRestartsItOnReset) {
  const ModelPtr model = load_model("vad");
  const std::vector<float> scores{0.25f, 0.75f, 0.5f};
  const VadPtr vad = scripted(model.get(), scores);
  ASSERT_EQ(qor_vad_initialize(vad.get(), 16000, 256, false), 0);  // one hop a block
  const VadContextPtr context = vad_context(vad.get());
  const std::vector<float> block(256, 0.1f);
  for (int round = 0; round < 2; ++round) {
    for (const float expected : scores) {
      ASSERT_EQ(qor_vad_process(vad.get(), block.data(), block.size()), 0);
      EXPECT_EQ(probability(context.get()), expected);
    }
    ASSERT_EQ(qor_vad_process(vad.get(), block.data(), block.size()), 0);
    EXPECT_EQ(probability(context.get()), 0.0f);  // past the end
    ASSERT_EQ(qor_vad_context_reset(context.get()), 0);
  }
  // Two hops per block: the context holds the second one's value.
  ASSERT_EQ(qor_vad_initialize(vad.get(), 16000, 512, false), 0);
  const std::vector<float> twice(512, 0.1f);
  ASSERT_EQ(qor_vad_process(vad.get(), twice.data(), twice.size()), 0);
  EXPECT_EQ(probability(context.get()), 0.75f);
}

}  // namespace
}  // namespace entry_testing
