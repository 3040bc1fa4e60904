/*
 * Brings a decoded description and the JSON manifest into one path-to-text map and compares the
 * maps by string equality. The decoded side comes from walk_description, which calls the
 * Flattener's leaf overloads; the manifest side recurses through simdjson elements. The two share
 * no traversal, so they must agree on spelling: dots for members, [i] for array entries, "null"
 * for absent values and one text form for floats.
 */
#include "qormodel/tests/description_fields.h"

#include "qormodel/testing/description_walk.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdio>
#include <sstream>

namespace qormodel_testing {
namespace {

namespace layers = qormodel::layers;
using zirvo::tensor::Tensor;

// Nine significant digits tell any two finite floats apart, so equal text means equal value.
std::string float_text(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}

// The leaves of the walk as "path = value" entries.
struct Flattener {
  const std::uint8_t* region;
  FlatFields out;

  void put(const std::string& p, std::string v) { out[p] = std::move(v); }

  // The overloads need exact types: a 32-bit integer field would be ambiguous between the integer,
  // bool and float versions and would not compile.
  void leaf(const std::string& p, std::uint64_t v) { put(p, std::to_string(v)); }
  void leaf(const std::string& p, bool v) { put(p, v ? "true" : "false"); }
  void leaf(const std::string& p, float v) { put(p, float_text(v)); }
  void leaf(const std::string& p, layers::Activation v) {
    put(p, std::to_string(static_cast<std::uint32_t>(v)));
  }
  void leaf(const std::string& p, layers::UpsampleConv v) {
    put(p, std::to_string(static_cast<std::uint32_t>(v)));
  }
  void leaf(const std::string& p, const Tensor& t) {
    // Offsets count bytes from the region start: three floats at float index 2 give start 8 and
    // end 20.
    const auto start =
        static_cast<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(t.data) - region);
    leaf(p + ".start", start);
    leaf(p + ".end", start + t.len * sizeof(float));
    leaf(p + ".rank", t.rank);
    // All four slots are written whatever the rank, so the manifest has to list four as well.
    for (std::size_t k = 0; k < 4; ++k) {
      leaf(p + ".shape[" + std::to_string(k) + "]", t.shape[k]);
      leaf(p + ".strides[" + std::to_string(k) + "]", static_cast<std::uint64_t>(t.strides[k]));
    }
  }
  void absent(const std::string& p) { put(p, "null"); }
};

void flatten_element(simdjson::dom::element e, const std::string& path, FlatFields& out) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT:
      for (auto [key, value] : e.get_object()) {
        flatten_element(value, path + "." + std::string(key), out);
      }
      break;
    case simdjson::dom::element_type::ARRAY: {
      std::size_t i = 0;
      for (auto value : e.get_array())
        flatten_element(value, path + "[" + std::to_string(i++) + "]", out);
      break;
    }
    case simdjson::dom::element_type::INT64: out[path] = std::to_string(int64_t(e)); break;
    case simdjson::dom::element_type::UINT64: out[path] = std::to_string(uint64_t(e)); break;
    case simdjson::dom::element_type::DOUBLE:
      // Narrowing first matches the decoded float. A float written as 1 arrives as an integer and
      // still prints "1" on both sides.
      out[path] = float_text(static_cast<float>(double(e)));
      break;
    case simdjson::dom::element_type::STRING: out[path] = std::string(std::string_view(e)); break;
    case simdjson::dom::element_type::BOOL: out[path] = bool(e) ? "true" : "false"; break;
    case simdjson::dom::element_type::NULL_VALUE: out[path] = "null"; break;
  }
}

}  // namespace

FlatFields flatten(const qormodel::network::ModelNetwork& n, const std::uint8_t* data_region) {
  Flattener f{data_region, {}};
  walk_description(n, f);
  return std::move(f.out);
}

FlatFields flatten_json_member(std::string_view json, std::string_view key) {
  FlatFields out;
  // Elements refer to the parser's storage, so their text is copied into the map before the parser
  // goes away.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto error = parser.parse(simdjson::padded_string(json)).get(root)) {
    ADD_FAILURE() << "manifest is not JSON: " << simdjson::error_message(error);
    return out;
  }
  simdjson::dom::element member;
  if (root[key].get(member)) {
    ADD_FAILURE() << "manifest has no member " << key;
    return out;
  }
  flatten_element(member, std::string(key), out);
  return out;
}

std::string describe_differences(const FlatFields& actual, const FlatFields& expected,
                                 std::size_t limit) {
  std::ostringstream os;
  std::size_t n = 0;
  // Counting goes on past the limit: 23 differences with a limit of 20 print 20 lines and then
  // "... 3 more".
  auto note = [&](const std::string& line) {
    if (n++ < limit) os << line << "\n";
  };
  for (const auto& [path, value] : expected) {
    const auto it = actual.find(path);
    if (it == actual.end()) {
      note("missing " + path + " (expected " + value + ")");
    } else if (it->second != value) {
      note(path + ": decoded " + it->second + ", written " + value);
    }
  }
  // The first pass cannot see paths that exist only on the decoded side.
  for (const auto& [path, value] : actual) {
    if (!expected.count(path)) note("unexpected " + path + " = " + value);
  }
  if (n > limit) os << "... " << (n - limit) << " more\n";
  return os.str();
}

}  // namespace qormodel_testing
