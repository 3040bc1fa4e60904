#include "zirvo/src/base/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace zirvo {

namespace {
// write(2) directly: no allocation, no stdio lock, safe wherever an invariant breaks.
void write_all(const char* data, size_t size) noexcept {
  while (size > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}
}  // namespace

void fatal(std::string_view message) noexcept {
  write_all(message.data(), message.size());
  write_all("\n", 1);
  std::abort();
}

}  // namespace zirvo
