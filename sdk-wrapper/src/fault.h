#pragma once
// Internal faults of the wrapper layer and the Python module: a violated invariant (a call
// that cannot fail by design did fail, a core entry broke its own contract). A fault is a
// defect, never a user error; the Python call frame turns it into the module's internal-fault
// exception instead of ending the process.

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qor_sdk_wrapper {

// Stops the process with the fixed `message`, through the core's one fatal stop, when not even
// a fault can be reported.
[[noreturn]] void stop(std::string_view message) noexcept;

class Fault : public std::runtime_error {
 public:
  Fault(std::string text, std::source_location where) noexcept(false)
      : std::runtime_error(std::move(text)), where_(where) {}

  // Where the invariant was found violated.
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

// Ends the current call with a fault carrying `text`.
[[noreturn]] inline void fault(std::string text,
                               std::source_location where = std::source_location::current()) {
  throw Fault(std::move(text), where);
}

}  // namespace qor_sdk_wrapper
