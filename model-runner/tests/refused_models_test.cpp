// Model files the factory must refuse: every one gives status 1 and a reason, never a stop.
//
// One row per corrupted file; each network's rows name what its check must find. A network
// that is not built into the library yet is refused by name whatever its file holds, so its
// rows expect that reason until the network lands and its own reasons replace it.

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

  // Per network: the preset, and the corruptions its check must catch once it is built.
  struct Network {
    const char* preset;
    const char* name;
    std::vector<const char*> corruptions;
  };
  const Network networks[] = {
      {"fast-enhancer-tiny", "FastEnhancer",
       {"--set rnn_former.blocks[0]=none", "--set freq_stride=0",
        "--set encoder.input_conv.conv.weight=cols+1",
        "--memory-plan 0:0:0"}},
      {"audio-insight-crnn-tiny", "AudioInsightCrnn",
       {"--set gru.layers[0]=none", "--set conv_blocks[0].conv.weight=rows-1",
        "--set head1.output.weight=cols+1", "--memory-plan 0:0:0"}},
      {"observability-unet-tiny", "ObservabilityUnet",
       {"--set stages[0]=none", "--set freq_proj.weight=rows-1", "--set stage_count=9",
        "--memory-plan 0:0:0"}},
      {"titanet-distinct", "TitaNet",
       {"--set blocks[0]=none", "--set final_conv.weight=cols+1",
        "--set blocks[1].residual=none", "--memory-plan 0:0:0"}},
  };
  // Built networks: each corruption with the reason its check gives.
  const std::vector<Row> dfn_vad = {
      {"--set encoder.gru.gru.layers[0]=none", "gru: SqueezedGru GRU layer 0: no weights stored"},
      {"--set encoder.gru.gru.layers[0].bias_hh=none", "GRU layer 0: no biases stored"},
      {"--set encoder.erb_conv0.conv.weight=rows-1", "erb_conv0"},
      {"--set encoder.erb_conv2.conv.weight=cols+1", "erb_conv2"},
      {"--set encoder.df_conv1.norm=none", "df_conv1: Conv2dNormAct is configured with a norm"},
      {"--set encoder.df_embedding.groups[0]=none", "df_embedding: GroupedLinear group 0"},
      {"--set encoder.df_embedding.groups[0].weight=cols+1", "df_embedding: GroupedLinear group 0"},
      {"--set encoder.gru.linear_in.groups[0].weight=rows-1", "gru: GroupedLinear group 0"},
      {"--set vad_decoder.linear1.weight=rows-1", "VAD decoder feature linear"},
      {"--set vad_decoder.linear2.weight=cols+1", "VAD decoder channel linear"},
      {"--set vad_decoder.input_conv.conv.weight=cols+1", "VAD decoder input_conv"},
      {"--set vad_decoder.input_conv.norm=none", "VAD decoder input_conv"},
      // The head asks for a second block the file does not hold.
      {"--set vad.extra_layers=2", "VAD decoder block 1: no weights stored"},
      {"--set vad.channels=0", "zero input or output channels"},
      {"--set linear_groups=0", "groups must be at least 1"},
      {"--set linear_groups=9", "at most 8 are stored"},
      {"--set encoder_gru_layers=5", "1 to 4 are supported"},
      {"--set conv_channels=5", "erb_conv0"},
      {"--set erb_bands=12", "ERB feature matrix has 8 bands"},
      {"--set erb_feature_matrix=rows-1", "ERB feature matrix"},
      {"--set df_bins=18", "18 DF bins of a 17-bin spectrum"},
      {"--set df_bins=0", "0 DF bins"},
      {"--set df_lookahead=6", "put the window outside"},
      {"--set input_lookahead=3", "put the window outside"},
      {"--set df_lookahead=4", "an input kernel of 3 frames"},
      {"--set fft_size=0", "no usable input scale"},
      {"--set hop_size=0", "no usable input scale"},
      {"--set gru_hidden_size=9", "gru: "},
      {"--memory-plan 0:0:0", "memory plan too small for one forward pass"},
      {"--memory-plan 0x10000:0x400:0x100000", "the stack arena ran out"},
      {"--memory-plan 0x10000:0x10000:0x40", "the heap arena ran out"},
      {"--memory-plan 0:0x10000:0x100000", "the bump arena ran out"},
      {"--memory-plan 0:0x40000000:1", kHuge},
  };
  const std::vector<Row> dfn = {
      {"--set encoder.erb_conv0.conv.weight=rows-1", "erb_conv0"},
      {"--set encoder.erb_conv0.conv.weight=cols+1", "erb_conv0"},
      {"--set encoder.df_embedding.groups[0]=none", "df_embedding: GroupedLinear group 0"},
      {"--set erb_decoder.gru.gru.layers[0]=none", "ERB decoder gru: SqueezedGru GRU layer 0"},
      {"--set erb_decoder.gru.linear_out=none", "ERB decoder gru: "},
      {"--set erb_decoder.gru.linear_out.groups[0].weight=cols+1", "ERB decoder gru: "},
      {"--set erb_decoder.proj3.conv.weight=rows-1", "ERB decoder proj3"},
      {"--set erb_decoder.proj0.norm=none", "ERB decoder proj0: Conv2dNormAct is configured with a norm"},
      {"--set erb_decoder.conv3.conv.weight=cols+1", "ERB decoder conv3"},
      {"--set erb_decoder.conv2.norm=none", "ERB decoder conv2: Conv2dNormAct is configured with a norm"},
      {"--set erb_decoder.conv1.conv.weight=cols+1", "ERB decoder conv1"},
      {"--set erb_decoder.conv1.norm=none", "ERB decoder conv1: Conv2dNormAct is configured with a norm"},
      {"--set erb_decoder.output_conv.conv.weight=rows-1", "ERB decoder output_conv"},
      {"--set df_decoder.proj.conv.weight=rows-1", "DF decoder proj"},
      {"--set df_decoder.gru.gru.layers[0].bias_hh=none", "GRU layer 0: no biases stored"},
      {"--set df_decoder.output.groups[0].weight=cols+1", "DF decoder output: GroupedLinear group 0"},
      {"--set df_decoder.output.groups[0]=none", "DF decoder output: GroupedLinear group 0"},
      {"--set df_decoder_gru_layers=2", "DF decoder gru: "},
      {"--set erb_decoder_gru_layers=0", "ERB decoder gru: "},
      // Output activations the decoders would stop on at the first pass.
      {"--set df_output_activation=0", "Unsupported activation ReLU in DfDecoder"},
      {"--set df_output_activation=3", "Unsupported activation Sigmoid in DfDecoder"},
      {"--set erb_output_activation=1", "LeakyReLU activation is not supported in Conv2dNormAct"},
      {"--set upsample_conv=1", "Transposed upsampling convolution not supported yet"},
      {"--set erb_mask_matrix=rows-1", "ERB mask matrix"},
      {"--set erb_mask_matrix=cols+1", "ERB mask matrix"},
      {"--set erb_feature_matrix=rows-1", "ERB feature matrix"},
      {"--set erb_bands=12", "ERB feature matrix has 8 bands"},
      {"--set df_bins=18", "18 DF bins of a 17-bin spectrum"},
      {"--set df_bins=0", "0 DF bins"},
      {"--set df_bins=6", "df_embedding"},
      {"--set df_taps=2", "put the frames outside"},
      {"--set df_lookahead=5", "put the frames outside"},
      {"--set input_lookahead=3", "put the frames outside"},
      {"--set df_lookahead=4", "an input kernel of 3 frames"},
      {"--set fft_size=0", "no usable input scale"},
      {"--set hop_size=0", "no usable input scale"},
      {"--set linear_groups=0", "groups must be at least 1"},
      {"--set linear_groups=3", "GroupedLinear"},
      {"--set conv_channels=5", "erb_conv0"},
      {"--set gru_hidden_size=9", "gru: "},
      {"--memory-plan 0:0:0", "memory plan too small for one forward pass"},
      {"--memory-plan 0x10000:0x400:0x100000", "the stack arena ran out"},
      {"--memory-plan 0x10000:0x10000:0x40", "the heap arena ran out"},
      {"--memory-plan 0:0x40000000:1", kHuge},
  };
  for (const Row& c : dfn) r.push_back({"--preset dfn-tiny " + c.args, c.reason});
  // The VAD head and the speaker conditioner, with their records.
  const std::vector<Row> dfn_full = {
      {"--set vad_decoder=none", "Expected VAD decoder params"},
      {"--set film_fusion=none", "Expected conditioner params"},
      {"--set vad.extra_layers=3", "VAD decoder block 2: no weights stored"},
      {"--set vad_decoder.linear1.weight=rows-1", "VAD decoder feature linear"},
      {"--set vad_decoder.input_conv.norm=none", "VAD decoder input_conv"},
      {"--set speaker_fusion.features=7", "speaker conditioner: 7 features for an embedding of 8"},
      {"--set speaker_fusion.embedding_size=0", "speaker conditioner: zero embedding"},
      {"--set film_fusion.linear1.weight=rows-1", "speaker conditioner linear1 weight"},
      {"--set film_fusion.linear2.weight=cols+1", "speaker conditioner linear2 weight"},
      {"--set film_fusion.linear2.bias=cols+1", "speaker conditioner linear2 bias"},
      {"--set erb_decoder.conv1.pointwise=none",
       "ERB decoder conv1: Conv2dNormAct is configured with a separable layer"},
      {"--set erb_decoder.conv2.pointwise=none",
       "ERB decoder conv2: Conv2dNormAct is configured with a separable layer"},
      {"--set erb_decoder.conv2.pointwise.weight=cols+1", "ERB decoder conv2"},
      {"--set encoder.df_conv1.pointwise=none", "df_conv1: Conv2dNormAct is configured with a separable"},
      {"--memory-plan 64:64:64", "memory plan too small for one forward pass"},
  };
  for (const Row& c : dfn_full) r.push_back({"--preset dfn-tiny-full " + c.args, c.reason});
  // The enhancement pairs the factory serves with this network.
  r.push_back({"--preset dfn-48k --set df_output_activation=0",
               "Unsupported activation ReLU in DfDecoder"});
  r.push_back({"--preset dfn-48k --memory-plan 0x10000:0x4000:0x100000", "the stack arena ran out"});

  for (const Row& c : dfn_vad) r.push_back({"--preset dfn-vad-tiny " + c.args, c.reason});
  // The deep head stores four blocks; without the second one it is refused as soon as it
  // asks for two or more, and builds while it asks for one.
  r.push_back({"--preset dfn-vad-tiny-deep --set vad_decoder.extra_convs[1]=none",
               "VAD decoder block 1: no weights stored"});
  r.push_back({"--preset dfn-vad-tiny-deep --set vad_decoder.extra_convs[3]=none "
               "--set vad.extra_layers=6",
               "VAD decoder block 3: no weights stored"});
  r.push_back({"--preset dfn-vad-tiny-deep --set vad_decoder.extra_convs[0].norm=none",
               "VAD decoder block 0: Conv2dNormAct is configured with a norm"});

  for (const Network& n : networks) {
    const std::string preset = std::string("--preset ") + n.preset;
    r.push_back({preset, not_built(n.name)});
    r.push_back({preset + " --memory-plan 0:0x40000000:1", kHuge});
    for (const char* c : n.corruptions) r.push_back({preset + " " + c, not_built(n.name)});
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
