#pragma once
// One device of the account: as the backend sends it and as the settings file keeps it (the
// same keys in both places).
#include <cstdint>
#include <expected>
#include <string>

#include "base/json.hpp"

namespace tvx::client {

struct DeviceInfo {
  std::string id;
  std::string name;
  std::string platform;
  std::uint64_t last_seen = 0;  // "lastSeen", seconds since 1970
  bool current = false;

  bool operator==(const DeviceInfo&) const = default;
};

// The keys a device record is read from (for json::read_strict's shape).
const json::Shape& device_info_shape();

// Reads an object (unknown keys ignored) or an array of the values in field order.
// "id", "name", "platform" and "lastSeen" are required; "current" missing reads as false.
std::expected<DeviceInfo, std::string> read_device_info(const json::OrderedJson& v);

// The record in field order: "id", "name", "platform", "lastSeen", "current".
json::OrderedJson device_info_json(const DeviceInfo& d);

}  // namespace tvx::client
