/*
 * Proves at compile time that the network table matches its enum, and finds a network's name
 * through its row.
 */
#include "model-runner/src/networks/networks.h"

namespace model_runner::networks {

namespace {

template <typename... Row>
constexpr bool rows_in_kind_order(RowList<Row...>) noexcept {
  std::uint64_t next = 0;
  // The fold compares left to right: Dfn with 0, DfnVad with 1, up to Passthrough with 6, stopping
  // at a mismatch.
  return ((static_cast<std::uint64_t>(Row::kKind) == next++) && ...);
}
template <typename... Row>
constexpr std::uint64_t row_count(RowList<Row...>) noexcept {
  return sizeof...(Row);
}
static_assert(rows_in_kind_order(Rows{}) && row_count(Rows{}) == kRunnerModelKinds,
              "one row per RunnerModelKind, in its order");

}  // namespace

std::string_view network_name(RunnerModelKind kind) noexcept {
  return with_row<std::string_view>(
      kind, []<typename Row>() { return Row::kName; }, "unknown network");
}

}  // namespace model_runner::networks
