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
  if (static_cast<unsigned>(n) >= sizeof buffer) n = sizeof buffer - 1;
  fatal(std::string_view(buffer, static_cast<size_t>(n)));
}

void fatal_index(uint64_t index, uint64_t len) noexcept {
  fatal_format("index out of bounds: the len is %" PRIu64 " but the index is %" PRIu64, len, index);
}

void check_slice_lengths(uint64_t source, uint64_t destination) noexcept {
  if (source != destination) [[unlikely]] {
    fatal_format("source slice length (%" PRIu64
                 ") does not match destination slice length (%" PRIu64 ")",
                 source, destination);
  }
}

void fatal_capacity_overflow() noexcept { fatal("capacity overflow"); }

}  // namespace zirvo
