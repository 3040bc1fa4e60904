// Per-hop times of the enhancement runner on a Dfn model file, for the comparison with ONNX
// Runtime (bench/onnx_compare.py runs it; see there).
//
//   qor_dfn_hop_times MODEL FRAMES WARMUP [cold] [FRAMES_OUT]
//
// FRAMES holds N spectrum frames of F bins, interleaved float ([N, F, 2]). Every frame goes
// through the runner in order on this thread; the first WARMUP hops are not timed. With `cold`,
// 64 MB of other memory traffic run before each hop (outside its time). FRAMES_OUT, when given,
// receives the enhanced frames of every hop in the same layout.
//
// Prints one JSON object: the timed hops in microseconds, the time of the fastest read of as
// many bytes as the network's weights in the same conditions (and which reader it was), the
// weight bytes and the multiply-adds per hop.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include <variant>

#include "bench/dfn_limits.h"
#include "model-runner/src/create_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

struct AlignedBytes {
  void operator()(std::uint8_t* p) const { ::operator delete (p, std::align_val_t{64}); }
};

std::vector<char> read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int fail(const std::string& what) {
  std::fprintf(stderr, "qor_dfn_hop_times: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    return fail("usage: qor_dfn_hop_times MODEL FRAMES WARMUP [cold] [FRAMES_OUT]");
  }
  const bool cold = argc > 4 && std::strcmp(argv[4], "cold") == 0;
  const char* frames_out = argc > 5 ? argv[5] : (argc > 4 && !cold ? argv[4] : nullptr);
  const std::size_t warmup = std::stoul(argv[3]);

  const std::vector<char> file = read_all(argv[1]);
  if (file.empty()) return fail("cannot read the model file");
  std::unique_ptr<std::uint8_t, AlignedBytes> bytes(
      static_cast<std::uint8_t*>(::operator new (file.size(), std::align_val_t{64})));
  std::memcpy(bytes.get(), file.data(), file.size());
  auto decoded =
      qormodel::container::deserialization::read_model_container(bytes.get(), file.size());
  if (!decoded.ok()) return fail("the model file does not decode");
  const qormodel::container::ModelDescription model = std::move(decoded).value();
  if (model.network.dfn() == nullptr) return fail("the model's network is not a Dfn");
  model_runner::CreateRunnerResult r = model_runner::create_runner(model);
  if (const auto* why = std::get_if<model_runner::Refusal>(&r))
    return fail(std::string(why->text()));
  model_runner::ModelRunner& runner = std::get<model_runner::ModelRunner>(r);
  const std::uint64_t bins = model.metadata.stft_config().num_bins();

  const std::vector<char> raw = read_all(argv[2]);
  std::vector<model_runner::Bin> frames(raw.size() / sizeof(model_runner::Bin));
  std::memcpy(frames.data(), raw.data(), frames.size() * sizeof(model_runner::Bin));
  const std::size_t count = frames.size() / bins;
  if (count <= warmup) return fail("no frames left after the warm-up");

  std::vector<float> traffic(cold ? qor_bench::kTrafficBytes / 4 : 0, 1.0f);
  std::vector<double> hop_us;
  hop_us.reserve(count - warmup);
  for (std::size_t n = 0; n < count; ++n) {
    model_runner::Bin* frame = frames.data() + n * bins;
    if (cold) qor_bench::other_traffic(traffic);
    const auto t0 = Clock::now();
    runner.process_frame(frame, bins);
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (n >= warmup) hop_us.push_back(t);
  }
  if (frames_out != nullptr) {
    std::ofstream out(frames_out, std::ios::binary);
    out.write(reinterpret_cast<const char*>(frames.data()),
              static_cast<std::streamsize>(frames.size() * sizeof(model_runner::Bin)));
  }

  const qor_bench::Cost cost = qor_bench::network_cost(*model.network.dfn());
  const qor_bench::ReadLimit read =
      qor_bench::read_limit(cost.bytes, cold ? &traffic : nullptr, 50);
  std::printf(
      "{\"cold\": %s, \"read_us\": %.3f, \"read_by\": \"%s\", \"weight_bytes\": %.0f, "
      "\"macs\": %.0f, \"hop_us\": [",
      cold ? "true" : "false", 1e6 * read.seconds, read.name, cost.bytes, cost.macs);
  for (std::size_t i = 0; i < hop_us.size(); ++i) {
    std::printf("%s%.3f", i == 0 ? "" : ", ", hop_us[i]);
  }
  std::printf("]}\n");
  return 0;
}
