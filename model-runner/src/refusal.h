#pragma once
// Why the factory refused a model: a short text for the caller's log. Fixed texts are kept as
// views of static strings, so a refusal of an unsupported pair allocates nothing; texts with
// details from the file are owned.

#include <string>
#include <string_view>
#include <utility>

namespace model_runner {

class Refusal {
 public:
  Refusal() noexcept = default;
  static Refusal fixed(std::string_view text) noexcept {
    Refusal r;
    r.fixed_ = text;
    return r;
  }
  static Refusal owned(std::string text) {
    Refusal r;
    r.owned_ = std::move(text);
    r.is_owned_ = true;
    return r;
  }
  std::string_view text() const noexcept { return is_owned_ ? owned_ : fixed_; }
  bool empty() const noexcept { return text().empty(); }

 private:
  std::string_view fixed_;
  std::string owned_;
  bool is_owned_ = false;
};

}  // namespace model_runner
