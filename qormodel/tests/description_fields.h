#pragma once
// Flat views of a network description for comparison with the test model writer's manifest:
// every field becomes one "path = value" entry ("network.params.encoder.erb_conv0.conv.weight
// .start" = "576"), absent optional values are "null", tensors are their byte range in the
// data region, rank, shape and strides. The decoded record and the JSON manifest are flattened
// independently into the same form.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "qormodel/src/container/network.h"

namespace qormodel_testing {

using FlatFields = std::map<std::string, std::string>;

// The decoded description; tensor offsets are taken relative to `data_region`.
FlatFields flatten(const qormodel::network::ModelNetwork& network, const std::uint8_t* data_region);

// The member `key` of the JSON object `json`, flattened under the path `key`. Fails the
// current test on malformed JSON.
FlatFields flatten_json_member(std::string_view json, std::string_view key);

// Readable differences of two flat views (at most `limit` lines), empty when equal.
std::string describe_differences(const FlatFields& actual, const FlatFields& expected,
                                 std::size_t limit = 20);

}  // namespace qormodel_testing
