/*
 * Converts a device record between JSON and DeviceInfo. Reading goes through the shape, which
 * turns the object and array forms into one list of fields by position; writing uses the same key
 * order.
 */
#include "client/device_info.hpp"

namespace tvx::client {
namespace {

std::string wrong(std::string_view key, std::string_view expected, const json::OrderedJson& v) {
  return std::string("\"") + std::string(key) + "\": expected " + std::string(expected) + ", found " +
         std::string(json::kind_name(v));
}

}  // namespace

const json::Shape& device_info_shape() {
  // The order here fixes the indexes used in read_device_info: 3 is "lastSeen" and 4 is "current".
  static const json::Shape shape{{{"id", nullptr}, {"name", nullptr}, {"platform", nullptr}, {"lastSeen", nullptr},
                                  {"current", nullptr}}};
  return shape;
}

std::expected<DeviceInfo, std::string> read_device_info(const json::OrderedJson& v) {
  auto fields = json::record_fields(v, device_info_shape());
  if (!fields) return std::unexpected("device: " + fields.error());
  const auto& f = *fields;

  DeviceInfo d;
  // Parallel to text_keys and to the first three keys of the shape; the three must change
  // together.
  std::string* texts[] = {&d.id, &d.name, &d.platform};
  const char* text_keys[] = {"id", "name", "platform"};
  for (int i = 0; i < 3; ++i) {
    if (!f[i]) return std::unexpected(std::string("device: missing \"") + text_keys[i] + "\"");
    auto s = json::as_string(*f[i]);
    if (!s) return std::unexpected("device: " + wrong(text_keys[i], "a string", *f[i]));
    *texts[i] = std::move(*s);
  }
  if (!f[3]) return std::unexpected("device: missing \"lastSeen\"");
  auto seen = json::as_u64(*f[3]);
  if (!seen) return std::unexpected("device: " + wrong("lastSeen", "an unsigned 64-bit integer", *f[3]));
  d.last_seen = *seen;
  // A missing "current" keeps the default false, but a null one is present and is refused as not a
  // boolean.
  if (f[4]) {
    auto current = json::as_bool(*f[4]);
    if (!current) return std::unexpected("device: " + wrong("current", "a boolean", *f[4]));
    d.current = *current;
  }
  return d;
}

json::OrderedJson device_info_json(const DeviceInfo& d) {
  json::OrderedJson o;
  o["id"] = d.id;
  o["name"] = d.name;
  o["platform"] = d.platform;
  o["lastSeen"] = d.last_seen;
  o["current"] = d.current;
  return o;
}

}  // namespace tvx::client
