/*
 * Feeds arbitrary bytes to the four readers of outside answers and traps when an accepted result
 * breaks its limits; a rejected input is a normal outcome.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/privacy.hpp"

// The outside services' answers, read as the privacy lookups read them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto info = tvx::client::read_ip_answer(body); info && info->ip.size() > size) __builtin_trap();
  if (auto ip = tvx::client::read_echo_answer(body); ip && ip->empty()) __builtin_trap();
  if (auto id = tvx::client::read_leak_test_id(body)) {
    if (id->empty() || id->size() > tvx::client::kMaxLeakIdLength) __builtin_trap();
    // Separators of host names and URLs are refused. The cast is needed because plain char may be
    // signed, which would make bytes from 0x80 up negative.
    for (char c : *id) {
      if (c == '.' || c == '-' || c == '/' || c == '?' || static_cast<unsigned char>(c) > 0x7f) __builtin_trap();
    }
  }
  if (auto servers = tvx::client::read_leak_report(body)) {
    if (servers->size() > tvx::client::kMaxDnsServers) __builtin_trap();
    for (const auto& s : *servers) {
      if (s.ip.empty()) __builtin_trap();
    }
  }
  return 0;
}
