#pragma once
// The update check's manifest source for tests, and manifest texts.
#include <optional>
#include <string>

#include "client/updates.hpp"

namespace tvx::test {

inline std::string manifest_body(const std::string& version, const std::optional<std::string>& notes) {
  std::string body = R"({"version":")" + version +
                     R"(","size":10,"sha256":"00","signature":"AA==")";
  if (notes) body += R"(,"notes":)" + *notes;
  return body + "}";
}

client::ManifestSource manifest_source();

}  // namespace tvx::test
