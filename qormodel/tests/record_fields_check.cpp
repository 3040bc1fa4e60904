// Compiled, not run: a record's decoder takes its fields from the record's `visit_fields`, so a
// field the record declares but `visit_fields` leaves out would never be read from the file.
// QOR_RECORD_CASE selects the record: 0 lists every field and must compile; 1 declares a field
// its `visit_fields` leaves out and may not compile.

#include <array>
#include <cstdint>
#include <optional>

#include "qormodel/src/container/network.h"

namespace record_fields_check {

using qormodel::network::FieldsOf;
using qormodel::network::LinearParams;
using qormodel::network::Tensor;

struct StageParams {
  std::uint64_t width = 0;
  std::array<std::uint64_t, 2> kernel{};
  Tensor weight;
  std::optional<LinearParams> head;
  std::array<std::optional<LinearParams>, 2> blocks;
#if QOR_RECORD_CASE == 1
  bool added = false;
#elif QOR_RECORD_CASE != 0
#error "QOR_RECORD_CASE must be 0 or 1"
#endif
};
template <FieldsOf<StageParams> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("width", rec.width);
  v("kernel", rec.kernel);
  v("weight", rec.weight);
  v("head", rec.head, qormodel::layers::kOptionLinearParams);
  v("blocks", rec.blocks, qormodel::layers::kOptionLinearParams);
}

}  // namespace record_fields_check

void qor_record_fields_check(qormodel::container::ValueReader& reader,
                             record_fields_check::StageParams& out) {
  qormodel::network::decode(reader, out);
}
