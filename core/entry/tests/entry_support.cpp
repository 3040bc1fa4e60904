/*
 * Writes the test models to disk once per process and builds models, processors, VADs and contexts
 * from them for the entry tests. A preset name leads to a file path, the path to a loaded model,
 * and the model to a processor or VAD from which contexts are made. The builders report failures
 * without stopping the test and return owning pointers. A separate helper generates sine blocks as
 * input.
 */
#include "core/entry/tests/entry_support.h"

#include <fstream>
#include <numbers>

#include "qormodel/testing/model_files.h"
#include "tests/support/cpp/python_runner.h"

namespace entry_testing {

namespace {

// The order matters: the written files are matched to these names by index. A preset missing here
// cannot be loaded by a test.
const std::vector<std::string> kPresets = {
    "fixed", "enhancement-bare", "dfn-vad-tiny", "vad", "analysis-full", "tse-full", "enrollment"};

// Paths of the written files, made on first use and kept for the whole test process (the
// directory goes when the process ends).
const std::map<std::string, std::string>& model_paths() {
  // Declared before the paths, whose initialiser needs it. Both are set up on the first call only,
  // and C++ makes concurrent first calls wait.
  static qor_testing::ScratchDir dir("qor-entry-models");
  static const std::map<std::string, std::string> paths = [] {
    std::vector<std::string> args;
    for (const auto& preset : kPresets) args.push_back("--preset " + preset);
    // All presets are generated in one call, so the cost of running the generator is paid once.
    const auto files = qormodel_testing::write_models(args);
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < kPresets.size(); ++i) {
      const std::string path = dir.file(kPresets[i] + ".qormodel");
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before a test opens the file.
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(files[i].data()),
                 static_cast<std::streamsize>(files[i].size()));
      out[kPresets[i]] = path;
    }
    return out;
  }();
  return paths;
}

}  // namespace

// An unknown preset gives a test failure and a null model; the caller carries on with that null.
ModelPtr load_model(const std::string& preset) {
  const auto& paths = model_paths();
  const auto found = paths.find(preset);
  if (found == paths.end()) {
    ADD_FAILURE() << "no such test model: " << preset;
    return nullptr;
  }
  QorModel* model = nullptr;
  const QorErrorCode code = qor_model_create_from_file(&model, found->second.c_str());
  EXPECT_EQ(code, QOR_ERROR_SUCCESS) << preset;
  return ModelPtr(model);
}

// The model handle is released on return while the processor lives on, so tests also rely on a
// processor not needing its caller to keep the model.
ProcessorPtr make_processor(const std::string& preset) {
  const ModelPtr model = load_model(preset);
  QorProcessor* processor = nullptr;
  EXPECT_EQ(qor_processor_create(&processor, model.get(), nullptr), QOR_ERROR_SUCCESS) << preset;
  return ProcessorPtr(processor);
}

VadPtr make_vad(const std::string& preset) {
  const ModelPtr model = load_model(preset);
  QorVad* vad = nullptr;
  EXPECT_EQ(qor_vad_create(&vad, model.get(), nullptr), QOR_ERROR_SUCCESS) << preset;
  return VadPtr(vad);
}

ProcessorContextPtr processor_context(const QorProcessor* processor) {
  QorProcessorContext* context = nullptr;
  EXPECT_EQ(qor_processor_context_create(&context, processor), QOR_ERROR_SUCCESS);
  return ProcessorContextPtr(context);
}

EnergyContextPtr energy_context(const QorProcessor* processor) {
  QorEnergyVadContext* context = nullptr;
  EXPECT_EQ(qor_energy_vad_context_create(&context, processor), QOR_ERROR_SUCCESS);
  return EnergyContextPtr(context);
}

VadContextPtr vad_context(const QorVad* vad) {
  QorVadContext* context = nullptr;
  EXPECT_EQ(qor_vad_context_create(&context, vad), QOR_ERROR_SUCCESS);
  return VadContextPtr(context);
}

// Phase starts at 0 on each call. With 160 samples of 440 Hz at 16 kHz a block holds 4.4 periods,
// so repeating it makes a jump at each seam rather than one continuous sine.
std::vector<float> tone(std::size_t n, float amplitude, double frequency, std::uint32_t rate) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(
        amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return out;
}

}  // namespace entry_testing
