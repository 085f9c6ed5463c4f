#pragma once
// Builds the generated application configuration on a thread of its own with an 8 MiB stack and
// waits for it.
#include <expected>
#include <span>
#include <string>

#include "shell/app_context.hpp"

namespace tvx::shell {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The thread cannot be started: the process ends at once with "unable to create thread with
// 8MiB stack". Building the record fails on its thread: an error with its description.
std::expected<AppContext, std::string> build_context_on_thread(std::span<const Asset> assets);

}  // namespace tvx::shell
