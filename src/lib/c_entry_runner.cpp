// Test builds only: a program that drives the processor's C entries directly, without the
// Python module, for the module's test suite. It is installed
// beside the module (which hides the C symbols), so a test can hold what Processor gives
// against what the C entries give for the same model and samples.
//
//   qor_c_entry_runner process MODEL RATE BLOCK VARIABLE LEVEL IN OUT
//       Enhances the raw native float32 samples of IN in blocks of BLOCK samples (a shorter
//       last block is passed as it is) and writes them to OUT. The processor is initialised
//       with RATE, BLOCK and VARIABLE (0 or 1) and runs at enhancement level LEVEL.
//
// Exits 0 on success; a failing entry is reported on standard error with its result code.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "include/qor.h"

namespace {

bool ok(QorErrorCode code, const char* entry) {
  if (code == 0) return true;
  std::fprintf(stderr, "%s returned %d\n", entry, static_cast<int>(code));
  return false;
}

struct Runner {
  QorModel* model = nullptr;
  QorProcessor* processor = nullptr;
  ~Runner() {
    qor_processor_destroy(processor);
    qor_model_destroy(model);
  }
  bool open(const char* path, uint32_t rate, size_t block, bool variable, float level) {
    if (!ok(qor_model_create_from_file(&model, path), "qor_model_create_from_file")) return false;
    if (!ok(qor_processor_create(&processor, model, nullptr), "qor_processor_create")) return false;
    if (!ok(qor_processor_initialize(processor, rate, block, variable),
            "qor_processor_initialize")) {
      return false;
    }
    QorProcessorContext* context = nullptr;
    if (!ok(qor_processor_context_create(&context, processor), "qor_processor_context_create")) {
      return false;
    }
    const bool set = ok(qor_processor_context_set_parameter(
                            context, QOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, level),
                        "qor_processor_context_set_parameter");
    qor_processor_context_destroy(context);
    return set;
  }
};

int process_file(Runner& runner, size_t block, const char* in, const char* out) {
  std::ifstream input(in, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(input)),
                          std::istreambuf_iterator<char>());
  if (!input.eof() && input.fail()) {
    std::fprintf(stderr, "cannot read %s\n", in);
    return 1;
  }
  std::vector<float> samples(bytes.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  for (size_t start = 0; start < samples.size(); start += block) {
    const size_t n = std::min(block, samples.size() - start);
    if (!ok(qor_processor_process(runner.processor, samples.data() + start, n),
            "qor_processor_process")) {
      return 1;
    }
  }
  std::ofstream output(out, std::ios::binary);
  output.write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
  return output ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool processing = argc == 9 && std::strcmp(argv[1], "process") == 0;
  const size_t block = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
  if (!processing || block == 0) {
    std::fprintf(stderr, "usage: %s process MODEL RATE BLOCK VARIABLE LEVEL IN OUT\n", argv[0]);
    return 2;
  }
  const uint32_t rate = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const bool variable = std::strcmp(argv[5], "1") == 0;
  const float level = std::strtof(argv[6], nullptr);
  Runner runner;
  if (!runner.open(argv[2], rate, block, variable, level)) return 1;
  return process_file(runner, block, argv[7], argv[8]);
}
