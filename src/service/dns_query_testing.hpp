#pragma once
// For tests and benchmarks: a standard query (recursion desired, one question, type A, class IN)
// for a dotted name.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tvx::service::testing {

inline std::vector<std::uint8_t> query_for(std::string_view name, std::uint16_t id = 0x1234) {
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0, 0, 1,
                                 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

}  // namespace tvx::service::testing
