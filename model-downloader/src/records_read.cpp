// Reading the manifest and the cache file's entry with simdjson's on-demand reader. Every
// refusal names what was expected and where the reader stopped, as " at line L column C".

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <string>

#include "model-downloader/src/records.h"

namespace qor_model_downloader {

namespace {

namespace od = simdjson::ondemand;

class Reader {
 public:
  explicit Reader(std::string_view json) : padded_(json), size_(json.size()) {}

  const char* begin() const { return padded_.data(); }
  const char* end() const { return padded_.data() + size_; }
  simdjson::padded_string& padded() { return padded_; }

  [[noreturn]] void fail(const std::string& text, const char* at) const {
    if (at == nullptr || at < begin() || at > end()) at = end();
    size_t line = 1;
    const char* line_start = begin();
    for (const char* p = begin(); p < at; ++p) {
      if (*p == '\n') {
        ++line;
        line_start = p + 1;
      }
    }
    size_t column = static_cast<size_t>(at - line_start) + 1;
    throw JsonError{text + " at line " + std::to_string(line) + " column " +
                    std::to_string(column)};
  }

  [[noreturn]] void fail_code(simdjson::error_code code, const char* at) const {
    fail(simdjson::error_message(code), at);
  }

  template <class V>
  const char* where(V& value) const {
    auto location = value.current_location();
    return location.error() ? end() : location.value_unsafe();
  }

  template <class T, class V>
  T get(simdjson::simdjson_result<T> result, V& at) const {
    if (result.error()) fail_code(result.error(), where(at));
    return std::move(result).value_unsafe();
  }

  template <class T>
  T get_at(simdjson::simdjson_result<T> result, const char* at) const {
    if (result.error()) fail_code(result.error(), at);
    return std::move(result).value_unsafe();
  }

  // Where a field's key begins (its opening quotation mark).
  const char* key_position(od::field& field) const {
    const char* raw = field.key().raw();
    return raw != nullptr && raw > begin() ? raw - 1 : end();
  }

 private:
  simdjson::padded_string padded_;
  size_t size_;
};

const char* type_name(od::json_type type) {
  switch (type) {
    case od::json_type::array: return "an array";
    case od::json_type::object: return "an object";
    case od::json_type::number: return "a number";
    case od::json_type::string: return "a string";
    case od::json_type::boolean: return "a boolean";
    case od::json_type::null: return "null";
  }
  return "a value";
}

od::json_type type_of(Reader& reader, od::value& value) { return reader.get(value.type(), value); }

[[noreturn]] void type_error(Reader& reader, od::value& value, od::json_type found,
                             std::string_view expected) {
  reader.fail("invalid type: found " + std::string(type_name(found)) + ", expected " +
                  std::string(expected),
              reader.where(value));
}

std::string read_string(Reader& reader, od::value value) {
  od::json_type type = type_of(reader, value);
  if (type != od::json_type::string) type_error(reader, value, type, "a string");
  const char* at = reader.where(value);
  auto text = value.get_string();
  if (text.error()) reader.fail_code(text.error(), at);
  return std::string(text.value_unsafe());
}

uint64_t read_u64(Reader& reader, od::value value) {
  od::json_type type = type_of(reader, value);
  if (type != od::json_type::number) type_error(reader, value, type, "an unsigned 64-bit integer");
  const char* at = reader.where(value);
  auto number = value.get_uint64();
  if (number.error()) {
    reader.fail("invalid value: expected an unsigned 64-bit integer", at);
  }
  return number.value_unsafe();
}

std::optional<std::string> read_optional_string(Reader& reader, od::value value) {
  if (type_of(reader, value) == od::json_type::null) return std::nullopt;
  return read_string(reader, value);
}

// A map from text keys to records; a key given twice keeps the later value.
template <class T, class ReadValue>
std::map<std::string, T> read_map(Reader& reader, od::value value, ReadValue read_value) {
  od::json_type type = type_of(reader, value);
  if (type != od::json_type::object) type_error(reader, value, type, "a map");
  const char* at = reader.where(value);
  od::object object = reader.get(value.get_object(), value);
  std::map<std::string, T> map;
  for (auto field_result : object) {
    od::field field = reader.get_at(std::move(field_result), at);
    at = reader.key_position(field);
    std::string key(reader.get_at(field.unescaped_key(), at));
    map.insert_or_assign(std::move(key), read_value(reader, field.value()));
  }
  return map;
}

// The refusal of a document that nests deeper than kMaxJsonDepth.
constexpr char kTooDeep[] = "nesting deeper than 1024 levels";
static_assert(kMaxJsonDepth == 1024, "the refusal names the bound");

// Refuses a document that nests deeper than kMaxJsonDepth, at the bracket that opens the level
// too many, in one pass without recursion. Strings are told apart as the reader tells them (a
// quotation mark after an odd run of backslashes is escaped), so a valid document's levels are
// counted exactly; the reader refuses an invalid one at its first fault, before going deeper.
void check_nesting(const Reader& reader) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char* p = reader.begin(); p < reader.end(); ++p) {
    const char c = *p;
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = !in_string;
    } else if (!in_string && (c == '[' || c == '{')) {
      if (++depth > kMaxJsonDepth) reader.fail(kTooDeep, p);
    } else if (!in_string && (c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

// A value no record field takes, read through to its end all the same: the reader passes over
// what it is not asked for without looking, and the document must be valid JSON throughout.
// One call per level of the value; check_nesting has bounded the levels, and `depth` (the
// value's own level) keeps the bound whatever reaches here.
void check_value(Reader& reader, od::value value, size_t depth = 1) {
  const od::json_type type = type_of(reader, value);
  const char* at = reader.where(value);
  if ((type == od::json_type::array || type == od::json_type::object) && depth > kMaxJsonDepth) {
    reader.fail(kTooDeep, at);
  }
  switch (type) {
    case od::json_type::array: {
      od::array array = reader.get(value.get_array(), value);
      for (auto element : array) {
        check_value(reader, reader.get_at(std::move(element), at), depth + 1);
      }
      break;
    }
    case od::json_type::object: {
      od::object object = reader.get(value.get_object(), value);
      for (auto field_result : object) {
        od::field field = reader.get_at(std::move(field_result), at);
        at = reader.key_position(field);
        (void)reader.get_at(field.unescaped_key(), at);
        check_value(reader, field.value(), depth + 1);
      }
      break;
    }
    case od::json_type::number: (void)reader.get_at(value.get_number(), at); break;
    case od::json_type::string: (void)reader.get_at(value.get_string(), at); break;
    case od::json_type::boolean: (void)reader.get_at(value.get_bool(), at); break;
    case od::json_type::null:
      if (!reader.get_at(value.is_null(), at)) reader.fail_code(simdjson::N_ATOM_ERROR, at);
      break;
  }
}

// One field of a record: its key, whether it may be absent, and how its value is read.
template <class Record>
struct Field {
  std::string_view name;
  bool optional;
  void (*read)(Reader&, od::value, Record&);
};

// A record given as an object of its fields or as an array of their values in order.
template <class Record, size_t N>
Record read_record(Reader& reader, od::value value, std::string_view name,
                   const std::array<Field<Record>, N>& fields) {
  std::string expected = "struct " + std::string(name);
  od::json_type type = type_of(reader, value);
  Record record{};
  if (type == od::json_type::array) {
    const char* at = reader.where(value);
    od::array array = reader.get(value.get_array(), value);
    size_t count = reader.get_at(array.count_elements(), at);
    if (count != N) {
      reader.fail("invalid length " + std::to_string(count) + ", expected " + expected + " with " +
                      std::to_string(N) + (N == 1 ? " element" : " elements"),
                  at);
    }
    size_t index = 0;
    for (auto element : array) {
      od::value item = reader.get_at(std::move(element), at);
      fields[index++].read(reader, item, record);
    }
    return record;
  }
  if (type != od::json_type::object) type_error(reader, value, type, expected);
  const char* start = reader.where(value);
  od::object object = reader.get(value.get_object(), value);
  std::array<bool, N> seen{};
  const char* at = start;
  for (auto field_result : object) {
    od::field field = reader.get_at(std::move(field_result), at);
    at = reader.key_position(field);
    std::string_view key = reader.get_at(field.unescaped_key(), at);
    bool known = false;
    for (size_t i = 0; i < N && !known; ++i) {
      if (key != fields[i].name) continue;
      if (seen[i]) reader.fail("duplicate field `" + std::string(key) + "`", at);
      seen[i] = known = true;
      fields[i].read(reader, field.value(), record);
    }
    if (!known) check_value(reader, field.value());
  }
  for (size_t i = 0; i < N; ++i) {
    if (!seen[i] && !fields[i].optional) {
      reader.fail("missing field `" + std::string(fields[i].name) + "`", start);
    }
  }
  return record;
}

ModelMetadata read_model_metadata(Reader& reader, od::value value) {
  static constexpr std::array<Field<ModelMetadata>, 3> kFields{{
      {"file", false, [](Reader& r, od::value v, ModelMetadata& m) { m.file = read_string(r, v); }},
      {"filename", false,
       [](Reader& r, od::value v, ModelMetadata& m) { m.filename = read_string(r, v); }},
      {"checksum", false,
       [](Reader& r, od::value v, ModelMetadata& m) { m.checksum = read_string(r, v); }},
  }};
  return read_record(reader, value, "ModelMetadata", kFields);
}

Model read_model(Reader& reader, od::value value) {
  static constexpr std::array<Field<Model>, 1> kFields{{
      {"versions", false,
       [](Reader& r, od::value v, Model& m) {
         m.versions = read_map<ModelMetadata>(r, v, read_model_metadata);
       }},
  }};
  return read_record(reader, value, "Model", kFields);
}

Manifest read_manifest_value(Reader& reader, od::value value) {
  static constexpr std::array<Field<Manifest>, 1> kFields{{
      {"models", false,
       [](Reader& r, od::value v, Manifest& m) { m.models = read_map<Model>(r, v, read_model); }},
  }};
  return read_record(reader, value, "Manifest", kFields);
}

CachedManifest read_cached_manifest_value(Reader& reader, od::value value) {
  static constexpr std::array<Field<CachedManifest>, 4> kFields{{
      {"fetched_at", false,
       [](Reader& r, od::value v, CachedManifest& c) { c.fetched_at = read_u64(r, v); }},
      {"max_age", false,
       [](Reader& r, od::value v, CachedManifest& c) { c.max_age = read_u64(r, v); }},
      {"etag", true,
       [](Reader& r, od::value v, CachedManifest& c) { c.etag = read_optional_string(r, v); }},
      {"manifest", false,
       [](Reader& r, od::value v, CachedManifest& c) { c.manifest = read_manifest_value(r, v); }},
  }};
  return read_record(reader, value, "CachedManifest", kFields);
}

// Reads the whole document as one record; only white space may follow it.
template <class ReadRoot>
auto read_document(std::string_view json, std::string_view name, ReadRoot read_root) {
  Reader reader(json);
  check_nesting(reader);
  od::parser parser;
  auto iterated = parser.iterate(reader.padded());
  if (iterated.error()) reader.fail_code(iterated.error(), reader.end());
  od::document doc = std::move(iterated).value_unsafe();
  auto type = doc.type();
  if (type.error()) reader.fail_code(type.error(), reader.where(doc));
  if (type.value_unsafe() != od::json_type::object && type.value_unsafe() != od::json_type::array) {
    reader.fail("invalid type: found " + std::string(type_name(type.value_unsafe())) +
                    ", expected struct " + std::string(name),
                reader.where(doc));
  }
  od::value root = reader.get(doc.get_value(), doc);
  auto record = read_root(reader, root);
  // Only the end of the input leaves the reader without a location.
  auto rest = doc.current_location();
  if (!rest.error()) reader.fail("trailing characters", rest.value_unsafe());
  return record;
}

}  // namespace

Manifest read_manifest(std::string_view json) {
  return read_document(json, "Manifest", read_manifest_value);
}

CachedManifest read_cached_manifest(std::string_view json) {
  return read_document(json, "CachedManifest", read_cached_manifest_value);
}

}  // namespace qor_model_downloader
