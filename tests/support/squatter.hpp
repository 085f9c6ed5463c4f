#pragma once
// Another account (nobody) squatting an abstract Unix socket name as an attacker would: bound,
// listening with a backlog of 0, its queue filled with connections of its own, never accepting.
#include <expected>
#include <string>

#include "platform/process.hpp"

namespace tvx::test {

// Returns once the queue is full; the squatter ends when the record is dropped.
std::expected<platform::ChildProcess, std::string> squat_abstract_socket(const std::string& name);

}  // namespace tvx::test
