#pragma once
#include <span>

namespace tvx::roles {

// True when an argument, the program path included, is exactly "--service" (no case folding,
// no prefix match, no trimming).
bool is_service_role(std::span<const char* const> args);

}  // namespace tvx::roles
