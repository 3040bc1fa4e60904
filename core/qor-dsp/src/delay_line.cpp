/*
 * Delays a block in place: the push saves the input before the pop overwrites the same span.
 */
#include "core/qor-dsp/src/delay_line.h"

#include "zirvo/src/base/fatal.h"

namespace qor_dsp::processors::delay {

void DelayLine::process(std::span<float> samples) noexcept {
  zirvo::check(ring_.push(samples), "assertion failed: self.rb.push(samples)");
  zirvo::check(ring_.pop(samples), "assertion failed: self.rb.pop(samples)");
}

}  // namespace qor_dsp::processors::delay
