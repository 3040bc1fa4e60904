// What the runner kinds share outside their templates.

#include <cstdlib>

#include "model-runner/src/runners/runner_records.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace model_runner::runners {

// Stored is a sibling base of the role, so a run-time cast has to find it. The null test comes
// first because casting null also yields null and would report the wrong cause.
Stored& stored_of(const ModelRunner& runner) noexcept {
  zirvo::check(runner.get() != nullptr, "runner operation called on an empty runner");
  auto* stored = dynamic_cast<Stored*>(runner.get());
  zirvo::check(stored != nullptr, "runner keeps no model storage");
  return *stored;
}

// A count of zero still asks for one element: calloc may return null for zero, which the check
// would take for a failed allocation.
ZeroBins::ZeroBins(std::uint64_t count) noexcept
    : data_(static_cast<Bin*>(std::calloc(count == 0 ? 1 : count, sizeof(Bin)))) {
  zirvo::check(data_ != nullptr, "aligned allocation failed: OutOfMemory");
}

ZeroBins::~ZeroBins() { std::free(data_); }

void release_frame(EnhancedFrame& out) noexcept {
  if (out.vad.has_value()) out.vad->release();
  out.spectrum.release();
}

OptionalF32 finish_frame(EnhancedFrame& out, Bin* frame, std::uint64_t n) noexcept {
  const Tensor& s = out.spectrum;
  // Bin k's real part sits at k * bin and its imaginary part at component + k * bin. With
  // component 1 and bin 2, bin 3 is read from values 6 and 7.
  const auto component = static_cast<std::uint64_t>(s.strides[1]);
  const auto bin = static_cast<std::uint64_t>(s.strides[2]);
  if (n > 0 && zirvo::tensor::ops::detail::row_in_range(0, n, bin, s.len) &&
      zirvo::tensor::ops::detail::row_in_range(component, n, bin, s.len)) {
    // Both rows lie in the spectrum as a whole: the same reads without a check per bin.
    for (std::uint64_t k = 0; k < n; ++k) {
      frame[k] = Bin(s.data[k * bin], s.data[component + k * bin]);
    }
  } else {
    // Reached when n is 0, which writes nothing, or when a row leaves the spectrum, which stops at
    // the first bin outside it.
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint64_t re = k * bin;
      const std::uint64_t im = component + k * bin;
      zirvo::check_index(re, s.len);
      zirvo::check_index(im, s.len);
      frame[k] = Bin(s.data[re], s.data[im]);
    }
  }
  OptionalF32 value;
  if (out.vad.has_value()) {
    zirvo::check_index(0, out.vad->len);
    value = OptionalF32{1, out.vad->data[0]};
  }
  // Both outputs have been copied out by now, so nothing returned points into the released
  // tensors.
  release_frame(out);
  return value;
}

SetEmbeddingResult store_embedding(const ModelDescription& model, std::uint64_t d,
                                   const SpeakerEmbedding& e,
                                   std::optional<Tensor>& slot) noexcept {
  const auto* tse = model.metadata.get<qormodel::metadata::TseEnhancement>();
  if (tse == nullptr) return {};
  if (e.model_identifier != tse->speaker_embedding_id) {
    return {SetEmbeddingTag::IdentifierMismatch, tse->speaker_embedding_id, e.model_identifier};
  }
  zirvo::tensor::check_rank(e.tensor.rank);
  if (d == 0) return {};
  // Shapes fill their four slots from the right, so the dimensions of [1, d] are in slots 2 and 3.
  if (e.tensor.rank != 2 || e.tensor.shape[2] != 1 || e.tensor.shape[3] != d) return {};
  // Every refusal has returned by here, leaving the slot as it was. Copying before the reset keeps
  // the source readable even if it views the stored embedding.
  Tensor copy = e.tensor.to_owned();
  slot.reset();
  slot.emplace(std::move(copy));
  return {SetEmbeddingTag::Stored, 0, 0};
}

}  // namespace model_runner::runners
