#pragma once
// Strict JSON reading and the two writing styles used across Tunvexor.
//
// Objects assembled key by key are `Json` (keys sorted); records written in field order are
// `OrderedJson`. Everything read from outside goes through `read_strict`.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

namespace tvx::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The part of a value that a record reader uses. Under a shape, an object's unknown keys are
// skipped with their values: those are checked for JSON syntax only (repeats and any nesting are
// fine) and left out of the result; a known key given twice is refused. A known key's value, and
// each element of an array, are read with the shape given for them; nullptr reads them whole and
// strictly (no repeated key anywhere inside).
struct Shape {
  std::vector<std::pair<std::string_view, const Shape*>> keys;
  const Shape* items = nullptr;
};

struct ReadLimits {
  std::size_t max_depth = 64;  // nesting of the arrays and objects that are kept
  const Shape* shape = nullptr;  // none: the whole value is read and kept
  // When set, a key repeated in the top-level object (under a shape: a known key) is listed here
  // instead of refused, and repeats deeper down are let through; the value given last stands (for
  // readers that ignore unknown keys and must refuse only the repeats of the keys they know).
  std::vector<std::string>* top_level_repeats = nullptr;
};

// Parses exactly one JSON value (white space around it allowed, nothing else), in time linear in
// its length.
// Refuses duplicate keys in any object, a byte-order mark, invalid UTF-8, nesting beyond the
// limit (within what `limits.shape` keeps). Keys keep their order of appearance. Numbers keep
// their kind: 1 is an integer, 1.0 and 1e0 are floats, and an integer beyond 64 bits is a float.
std::expected<OrderedJson, std::string> read_strict(std::string_view text, ReadLimits limits = {});

// Compact form: no white space between tokens, non-ASCII characters as UTF-8.
std::string write_compact(const Json& value);
std::string write_compact(const OrderedJson& value);
// Pretty form with a two-space indent.
std::string write_pretty(const Json& value);
std::string write_pretty(const OrderedJson& value);

// Typed access to a read value. Whole numbers are only those read as integers (no fraction,
// no exponent); each returns nothing for any other kind or a value out of range.
bool is_whole(const OrderedJson& v);
std::optional<std::uint64_t> as_u64(const OrderedJson& v);
std::optional<std::uint32_t> as_u32(const OrderedJson& v);
std::optional<std::int64_t> as_i64(const OrderedJson& v);
std::optional<bool> as_bool(const OrderedJson& v);
std::optional<std::string> as_string(const OrderedJson& v);

// An object's member by its exact key: nothing when `v` is no object or has no such key.
const OrderedJson* member(const OrderedJson& v, std::string_view key);
// A member read with the typed access above: nothing when it is missing or of another kind.
std::optional<std::string> string_member(const OrderedJson& v, std::string_view key);
std::optional<bool> bool_member(const OrderedJson& v, std::string_view key);
std::optional<std::uint64_t> u64_member(const OrderedJson& v, std::string_view key);

// The values of a record's fields, given as an object (keys matched exactly, unknown keys
// ignored) or as an array of its values in field order. A field that is missing (or past the end
// of a shorter array) is nullptr. Fails for any other kind, or an array with more values than
// the record has fields.
std::expected<std::vector<const OrderedJson*>, std::string> record_fields(
    const OrderedJson& v, std::initializer_list<std::string_view> names);
// The same with the fields in the order of a shape's keys.
std::expected<std::vector<const OrderedJson*>, std::string> record_fields(const OrderedJson& v, const Shape& shape);

// The name of a value's kind for error texts ("null", "boolean", "integer", "number", "string",
// "array", "object").
std::string_view kind_name(const OrderedJson& v);

// The reader's text for a value of the wrong kind: "\"key\": expected {expected}, found {kind}".
std::string wrong_kind(std::string_view key, std::string_view expected, const OrderedJson& v);

}  // namespace tvx::json
