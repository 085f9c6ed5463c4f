/*
 * Turns clock readings into unsigned whole seconds, with anything before 1970 clamped to 0.
 */
#include "base/clock.hpp"

namespace tvx {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // Without this a negative count would wrap to a huge unsigned value.
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_seconds_from_filetime(std::uint64_t filetime) {
  constexpr std::uint64_t epoch_1970 = 116444736000000000ULL;
  // Tested first, since the unsigned subtraction would wrap.
  if (filetime < epoch_1970) return 0;
  return (filetime - epoch_1970) / 10000000ULL;
}

std::uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace tvx
