/*
 * Cuts each formatted stop message to a fixed stack buffer and ends in fatal, so none of these
 * functions returns except check_slice_lengths when the lengths agree.
 */
#include "zirvo/src/base/fatal_format.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "zirvo/src/base/fatal.h"

namespace zirvo {

void fatal_format(const char* format, ...) noexcept {
  char buffer[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) n = 0;
  // vsnprintf returns the length the whole text would have had: a 600-byte message gives n = 600,
  // which becomes 511, the bytes stored before the terminator.
  if (static_cast<unsigned>(n) >= sizeof buffer) n = sizeof buffer - 1;
  fatal(std::string_view(buffer, static_cast<size_t>(n)));
}

void fatal_index(uint64_t index, uint64_t len) noexcept {
  fatal_format("index %" PRIu64 " is past the end of %" PRIu64 " elements", index, len);
}

void check_slice_lengths(uint64_t source, uint64_t destination) noexcept {
  if (source != destination) [[unlikely]] {
    fatal_format("copy of %" PRIu64 " elements into room for %" PRIu64, source, destination);
  }
}

void fatal_capacity_overflow() noexcept { fatal("capacity overflow"); }

}  // namespace zirvo
