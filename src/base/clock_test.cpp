/*
 * Pins down the clamp at 1970 and the dropping of part seconds in both conversions, then checks
 * that the live clock is plausible.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

namespace tvx {
namespace {

TEST(Clock, UnixSeconds) {
  using namespace std::chrono;
  EXPECT_EQ(unix_seconds(system_clock::time_point{}), 0u);
  EXPECT_EQ(unix_seconds(system_clock::time_point{} - seconds(5)), 0u);  // before 1970
  EXPECT_EQ(unix_seconds(system_clock::time_point{} + milliseconds(1999)), 1u);
  EXPECT_EQ(unix_seconds_from_filetime(0), 0u);
  EXPECT_EQ(unix_seconds_from_filetime(116444736000000000ULL - 1), 0u);
  // One unit short of two seconds still gives 1.
  EXPECT_EQ(unix_seconds_from_filetime(116444736000000000ULL + 19999999), 1u);
  auto now = unix_now();
  EXPECT_GT(now, 1700000000u);
}

}  // namespace
}  // namespace tvx
