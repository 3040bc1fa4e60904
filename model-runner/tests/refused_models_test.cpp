// Model files the factory must refuse: every one gives status 1 and a reason, never a stop.
//
// One row per corrupted file; each network's rows name what its check must find. A network
// that is not built into the library yet is refused by name whatever its file holds, so its
// rows expect that reason until the network lands and its own reasons replace it. Analysis
// models are refused for whatever would stop an analysis later: missing records, heads with
// fewer than 3 and 7 outputs, a zero hop, and any weight shape the network does not derive.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model-runner/src/create_runner.h"
#include "model-runner/tests/model_loading.h"

namespace model_runner {
namespace {

using model_runner_testing::load_models;

constexpr const char* kHuge = "memory plan asks for more than 1 GiB";
constexpr const char* kOverflow = "memory plan regions overflow when rounded and added";

std::string not_built(const char* network) {
  return std::string("network ") + network + " is not built into this library";
}

struct Row {
  std::string args;    // writer arguments: preset and corruptions
  std::string reason;  // the refusal text must contain this
};

std::vector<Row> rows() {
  std::vector<Row> r = {
      // Plans are checked for every network, Passthrough included.
      {"--preset fixed --memory-plan 0x80000000:0:0", kHuge},
      {"--preset enhancement-bare --memory-plan 0:0:0x40000001", kHuge},
      {"--preset fixed --memory-plan 0xffffffffffffffff:1:1", kOverflow},
      {"--preset enhancement-bare --memory-plan 64:0xffffffffffffffc1:0", kOverflow},
      // A network that reads no frames would stop at its first frame.
      {"--preset dfn-vad-tiny --set df_taps=0", "the network reads 0 frames"},
      {"--preset fast-enhancer-tiny --set filter_taps=0", "the network reads 0 frames"},
  };

  // Per network: the preset, and the corruptions its check must catch. A network not built
  // into the library yet is refused by name, its preset included; once built, each corruption
  // names the reason its check gives (a null reason keeps the not-built expectation).
  struct Corruption {
    const char* args;
    const char* reason;
  };
  struct Network {
    const char* preset;
    const char* name;
    bool built;
    std::vector<Corruption> corruptions;
  };
  constexpr const char* kSmallPlan = "memory plan too small for one forward pass";
  const Network networks[] = {
      {"dfn-tiny", "Dfn", false,
       {{"--set encoder.erb_conv0.conv.weight=rows-1", nullptr},
        {"--set encoder.erb_conv0.conv.weight=cols+1", nullptr},
        {"--set erb_decoder.gru.gru.layers[0]=none", nullptr}, {"--set linear_groups=0", nullptr},
        {"--set encoder.df_embedding.groups[0]=none", nullptr}, {"--memory-plan 0:0:0", nullptr}}},
      {"dfn-tiny-full", "Dfn", false,
       {{"--set vad_decoder=none", nullptr}, {"--set film_fusion=none", nullptr},
        {"--set erb_mask_matrix=cols+1", nullptr}, {"--memory-plan 64:64:64", nullptr}}},
      {"dfn-vad-tiny", "DfnVad", false,
       {{"--set encoder.gru.gru.layers[0]=none", nullptr},
        {"--set vad_decoder.linear1.weight=rows-1", nullptr}, {"--memory-plan 0:0:0", nullptr}}},
      {"fast-enhancer-tiny", "FastEnhancer", false,
       {{"--set rnn_former.blocks[0]=none", nullptr}, {"--set freq_stride=0", nullptr},
        {"--set encoder.input_conv.conv.weight=cols+1", nullptr},
        {"--memory-plan 0:0:0", nullptr}}},
      {"audio-insight-crnn-tiny", "AudioInsightCrnn", true,
       {{"--set gru.layers[0]=none", "GRU layer 0: missing"},
        {"--set gru.layers[1].bias_ih=none", "GRU layer 1: no input-hidden bias"},
        {"--set gru.layers[1].bias_hh=none", "GRU layer 1: no hidden-hidden bias"},
        {"--set gru_layers=5", "GRU: 5 layers, expected 1 to 4"},
        {"--set gru_layers=0", "GRU: 0 layers, expected 1 to 4"},
        {"--set gru_hidden_size=7", "GRU layer 0 weight_ih"},
        {"--set gru.layers[0].weight_hh=rows-1", "GRU layer 0 weight_hh"},
        {"--set conv_blocks[0].conv.weight=rows-1", "conv block 0: Conv2D weight"},
        {"--set conv_blocks[5].conv.weight=cols+1", "conv block 5: Conv2D weight"},
        {"--set block_channels[2]=5", "conv block 2: Conv2D weight"},
        {"--set head1.output.weight=cols+1", "head 1: output layer"},
        {"--set head2.hidden[1]=none", "head 2: attention pool: hidden layer 2 has no weights"},
        {"--set head2_config.hidden_sizes[0]=none", "head 2: attention pool: hidden sizes do not form a prefix"},
        {"--set head1_outputs=2", "head 1: fewer than 3 outputs"},
        {"--set head2_outputs=6", "head 2: fewer than 7 outputs"},
        {"--set segment_hop=0", "segments: hop 0"},
        {"--set segment_length=0", "segments: length 0"},
        {"--memory-plan 0:0:0", kSmallPlan}}},
      {"observability-unet-tiny", "ObservabilityUnet", true,
       {{"--set stages[0]=none", "encoder: stage 0 has no parameters"},
        {"--set stages[1]=none", "encoder: stage 1 has no parameters"},
        {"--set stage_count=3", "encoder: stage 2 has no parameters"},
        {"--set stage_count=9", "encoder: 9 stages, at most 3 exist"},
        {"--set freq_proj.weight=rows-1", "frequency projection: expected [4, 1], found [3, 1]"},
        {"--set fft_size=64", "reads 33 bins, the model's framing gives 17"},
        {"--set base_channels=3", "encoder stage 0: Conv2D weight"},
        {"--set base_channels=0", "base channels outside 1 to 2^32"},
        {"--set bottleneck.conv2.weight=cols+1", "bottleneck: Conv2D weight"},
        {"--set head1_outputs=2", "head 1: fewer than 3 outputs"},
        {"--set head2_outputs=6", "head 2: fewer than 7 outputs"},
        {"--set head2.output.weight=cols+1", "head 2: output layer"},
        {"--memory-plan 0:0:0", kSmallPlan}}},
      {"observability-unet-bottleneck", "ObservabilityUnet", true,
       {{"--set bottleneck.conv1.weight=rows-1", "bottleneck: Conv2D weight"},
        {"--set head1.attention.weight=rows-1", "head 1: attention layer"},
        {"--memory-plan 64:64:0", kSmallPlan}}},
      {"titanet-distinct", "TitaNet", false,
       {{"--set blocks[0]=none", nullptr}, {"--set final_conv.weight=cols+1", nullptr},
        {"--set blocks[1].residual=none", nullptr}, {"--memory-plan 0:0:0", nullptr}}},
  };
  for (const Network& n : networks) {
    const std::string preset = std::string("--preset ") + n.preset;
    if (!n.built) r.push_back({preset, not_built(n.name)});
    r.push_back({preset + " --memory-plan 0:0x40000000:1", kHuge});
    for (const Corruption& c : n.corruptions) {
      r.push_back({preset + " " + c.args, c.reason != nullptr ? c.reason : not_built(n.name)});
    }
  }
  return r;
}

TEST(RefusedModels, EveryCorruptedFileIsRefusedWithAReason) {
  const std::vector<Row> table = rows();
  std::vector<std::string> args;
  for (const Row& row : table) args.push_back(row.args);
  auto models = load_models(args);
  ASSERT_EQ(models.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].args);
    ASSERT_NE(models[i].model, nullptr);
    CreateRunnerResult result = create_runner(*models[i].model);
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.kind, RunnerKind::Enhancement);
    EXPECT_FALSE(result.runner);
    EXPECT_FALSE(result.reason.empty());
    EXPECT_NE(result.reason.text().find(table[i].reason), std::string_view::npos)
        << "reason: " << result.reason.text();
  }
}

}  // namespace
}  // namespace model_runner
