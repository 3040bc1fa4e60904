#include "core/qor-processor/src/frame_ring.h"

#include <complex>

namespace qor_processor::ring {

// The two element types the pipelines use: spectrum values of the analysis hand-over and
// samples of the enrollment frames.
template class FrameRing<std::complex<float>>;
template class FrameRing<float>;

}  // namespace qor_processor::ring
