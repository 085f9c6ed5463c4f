#pragma once
#include <chrono>
#include <cstdint>

namespace tvx {

// The one wall clock of the program: whole seconds since 1970-01-01 UTC, 0 before 1970.
std::uint64_t unix_now();

// The same rule applied to a given instant, for tests and for callers holding a time point.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// The Windows form of the rule: 100-ns units since 1601 to whole seconds since 1970.
std::uint64_t unix_seconds_from_filetime(std::uint64_t filetime);

}  // namespace tvx
