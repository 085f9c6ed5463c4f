/*
 * Looks for the exact service word among the arguments, skipping null entries before a string_view
 * is built.
 */
#include "roles/entry.hpp"

#include <algorithm>
#include <string_view>

namespace tvx::roles {

bool is_service_role(std::span<const char* const> args) {
  return std::any_of(args.begin(), args.end(), [](const char* a) { return a && std::string_view(a) == "--service"; });
}

}  // namespace tvx::roles
