#pragma once
// The network table: one row class per RunnerModelKind, in that order.
//
// A row class holds every fact about its network: `kKind` and `kName`; `kFileKind`, the kind
// the model file names it by; `kPairings`, the model kinds it accepts and the runner kind
// that runs each (that runner kind requires the row to do its work, network.h, so a pairing
// listed without the work does not compile); `Params`, its stored parameter record;
// `frames`, the T it reads; `check`, which must find everything the constructor or a forward
// pass would otherwise stop on (a missing record, an activation or setting the layers refuse,
// a weight one row short) and answers with a short reason or nothing; and its constructor
// from `Params`. A new network is one new row file and one entry in `Rows`.

#include <optional>
#include <string_view>
#include <utility>

#include "model-runner/src/networks/analysis.h"
#include "model-runner/src/networks/dfn.h"
#include "model-runner/src/networks/dfn_vad.h"
#include "model-runner/src/networks/fast_enhancer.h"
#include "model-runner/src/networks/passthrough.h"
#include "model-runner/src/networks/titanet.h"

namespace model_runner::networks {

template <typename... Row>
struct RowList {};

using Rows = RowList<DfnNetwork, DfnVadNetwork, FastEnhancerNetwork, AudioInsightCrnnNetwork,
                     ObservabilityUnetNetwork, TitaNetNetwork, Passthrough>;

// Calls `visit.template operator()<Row>()` with the row of `kind` and returns what it
// returns; `fallback` when no row has that kind.
template <typename Result, typename Visit, typename... Row>
Result with_row(RunnerModelKind kind, Visit&& visit, Result fallback, RowList<Row...>) {
  std::optional<Result> result;
  ((Row::kKind == kind ? (result.emplace(visit.template operator()<Row>()), true) : false) || ...);
  return result ? std::move(*result) : std::move(fallback);
}

template <typename Result, typename Visit>
Result with_row(RunnerModelKind kind, Visit&& visit, Result fallback) {
  return with_row<Result>(kind, std::forward<Visit>(visit), std::move(fallback), Rows{});
}

std::string_view network_name(RunnerModelKind kind) noexcept;

}  // namespace model_runner::networks
