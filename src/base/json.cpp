#include "base/json.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

namespace tvx::json {
namespace {

// Builds the value itself, with the checks nlohmann's parser leaves out: duplicate keys and
// nesting depth, and leaving out what the reader's shape skips. Members are appended once their
// key is known to be new (nlohmann's own builder finds each key by a linear search of the
// object, which makes a line of many keys quadratic). Returning false from a callback stops the
// parse.
class StrictSax {
 public:
  StrictSax(OrderedJson& root, const ReadLimits& limits)
      : root_(root), max_depth_(limits.max_depth), repeats_(limits.top_level_repeats), next_(limits.shape) {}

  bool null() { return skip_scalar() || place(nullptr); }
  bool boolean(bool v) { return skip_scalar() || place(v); }
  bool number_integer(OrderedJson::number_integer_t v) { return skip_scalar() || place(v); }
  bool number_unsigned(OrderedJson::number_unsigned_t v) { return skip_scalar() || place(v); }
  bool number_float(OrderedJson::number_float_t v, const std::string&) { return skip_scalar() || place(v); }
  bool string(std::string& v) { return skip_scalar() || place(std::move(v)); }
  bool binary(OrderedJson::binary_t& v) { return skip_scalar() || place(OrderedJson::binary(std::move(v))); }

  bool start_object(std::size_t) {
    if (skip_container()) return true;
    return enter(true);
  }
  bool key(std::string& k) {
    if (skipping_) return true;
    Frame& frame = frames_.back();
    const Shape* value_shape = nullptr;
    if (frame.shape) {
      const auto& keys = frame.shape->keys;
      auto known = std::find_if(keys.begin(), keys.end(), [&](const auto& entry) { return entry.first == k; });
      if (known == keys.end()) {
        skip_next_ = true;
        return true;
      }
      value_shape = known->second;
    }
    auto& members = static_cast<OrderedJson::object_t::Container&>(frame.value->get_ref<OrderedJson::object_t&>());
    auto [seen, fresh] = frame.keys.try_emplace(k, members.size());
    if (fresh) {
      members.emplace_back(std::move(k), nullptr);
      slot_ = &members.back().second;
    } else {
      if (!repeats_) return refuse_repeat(k);
      if (depth_ == 1) repeats_->push_back(k);
      slot_ = &members[seen->second].second;  // the last value given stands
    }
    next_ = value_shape;
    return true;
  }
  bool end_object() {
    if (skipping_) return --skipping_, true;
    leave();
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_container()) return true;
    return enter(false);
  }
  bool end_array() {
    if (skipping_) return --skipping_, true;
    leave();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its plain description.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    error_ = what;
    error_position_ = position;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    const Shape* shape;  // nullptr: kept whole
    bool is_object;
    OrderedJson* value;  // the container being filled
    std::map<std::string, std::size_t, std::less<>> keys;  // an object's keys and their members' places
  };

  // A kept scalar, put in place; always true.
  template <class V>
  bool place(V&& v) {
    put(std::forward<V>(v));
    return true;
  }
  // Puts a kept value where the container being filled takes its next one.
  template <class V>
  OrderedJson* put(V&& v) {
    if (frames_.empty()) {
      root_ = OrderedJson(std::forward<V>(v));
      return &root_;
    }
    if (!frames_.back().is_object) {
      auto& items = frames_.back().value->get_ref<OrderedJson::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *slot_ = OrderedJson(std::forward<V>(v));
    return slot_;
  }
  // A scalar that is (part of) a skipped value.
  bool skip_scalar() {
    if (skipping_) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    after_value();
    return false;
  }
  bool skip_container() {
    if (skipping_) return ++skipping_, true;
    if (skip_next_) {
      skip_next_ = false;
      skipping_ = 1;
      return true;
    }
    return false;
  }
  // The next element of an array takes the array's item shape again.
  void after_value() {
    if (frames_.empty() || frames_.back().is_object) return;
    next_ = frames_.back().shape ? frames_.back().shape->items : nullptr;
  }
  bool enter(bool is_object) {
    if (++depth_ > max_depth_) {
      error_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    OrderedJson* value = put(is_object ? OrderedJson::value_t::object : OrderedJson::value_t::array);
    frames_.push_back({next_, is_object, value, {}});
    if (!is_object) after_value();  // the first element takes the item shape
    return true;
  }
  void leave() {
    frames_.pop_back();
    --depth_;
    after_value();
  }
  bool refuse_repeat(const std::string& k) {
    error_ = "duplicate key \"" + k + "\"";
    return false;
  }

  OrderedJson& root_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::vector<std::string>* repeats_;
  const Shape* next_;         // shape of the value about to start
  bool skip_next_ = false;    // the value about to start belongs to an unknown key
  std::size_t skipping_ = 0;  // open containers inside a skipped value
  OrderedJson* slot_ = nullptr;  // the member whose key came last
  std::vector<Frame> frames_;
  std::string error_;
  std::size_t error_position_ = 0;
};

template <class J>
std::string dump(const J& value, int indent) {
  // Texts inside our records are valid UTF-8; `replace` keeps a stray byte from aborting a write.
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

std::expected<OrderedJson, std::string> read_strict(std::string_view text, ReadLimits limits) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected("byte-order mark before the JSON value");
  }
  // The parser takes a NUL byte for the end of the input; JSON has no raw NUL anywhere.
  if (text.find('\0') != std::string_view::npos) return std::unexpected("NUL byte in the JSON text");
  OrderedJson root;
  StrictSax sax(root, limits);
  bool ok = false;
  try {
    ok = OrderedJson::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
  if (!ok) {
    return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  }
  return root;
}

std::string write_compact(const Json& value) { return dump(value, -1); }
std::string write_compact(const OrderedJson& value) { return dump(value, -1); }
std::string write_pretty(const Json& value) { return dump(value, 2); }
std::string write_pretty(const OrderedJson& value) { return dump(value, 2); }

bool is_whole(const OrderedJson& v) { return v.is_number_integer(); }

std::optional<std::uint64_t> as_u64(const OrderedJson& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint32_t> as_u32(const OrderedJson& v) {
  auto n = as_u64(v);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::int64_t> as_i64(const OrderedJson& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<bool> as_bool(const OrderedJson& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> as_string(const OrderedJson& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

const OrderedJson* member(const OrderedJson& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const OrderedJson& v, std::string_view key) {
  const auto* m = member(v, key);
  return m ? as_string(*m) : std::nullopt;
}

std::optional<bool> bool_member(const OrderedJson& v, std::string_view key) {
  const auto* m = member(v, key);
  return m ? as_bool(*m) : std::nullopt;
}

std::optional<std::uint64_t> u64_member(const OrderedJson& v, std::string_view key) {
  const auto* m = member(v, key);
  return m ? as_u64(*m) : std::nullopt;
}

namespace {

template <class Names, class NameOf>
std::expected<std::vector<const OrderedJson*>, std::string> fields_by_name(const OrderedJson& v, const Names& names,
                                                                          NameOf name_of) {
  std::vector<const OrderedJson*> out(names.size(), nullptr);
  if (v.is_object()) {
    std::size_t i = 0;
    for (const auto& entry : names) {
      if (auto it = v.find(name_of(entry)); it != v.end()) out[i] = &*it;
      ++i;
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() > names.size()) {
      return std::unexpected("expected at most " + std::to_string(names.size()) + " values, found " +
                             std::to_string(v.size()));
    }
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return out;
  }
  return std::unexpected("expected an object, found " + std::string(kind_name(v)));
}

}  // namespace

std::expected<std::vector<const OrderedJson*>, std::string> record_fields(
    const OrderedJson& v, std::initializer_list<std::string_view> names) {
  return fields_by_name(v, names, [](std::string_view name) { return name; });
}

std::expected<std::vector<const OrderedJson*>, std::string> record_fields(const OrderedJson& v, const Shape& shape) {
  return fields_by_name(v, shape.keys, [](const auto& entry) { return entry.first; });
}

std::string_view kind_name(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::boolean: return "boolean";
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned: return "integer";
    case OrderedJson::value_t::number_float: return "number";
    case OrderedJson::value_t::string: return "string";
    case OrderedJson::value_t::array: return "array";
    case OrderedJson::value_t::object: return "object";
    default: return "value";
  }
}

std::string wrong_kind(std::string_view key, std::string_view expected, const OrderedJson& v) {
  return "\"" + std::string(key) + "\": expected " + std::string(expected) + ", found " + std::string(kind_name(v));
}

}  // namespace tvx::json
