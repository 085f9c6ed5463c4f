#pragma once
// The allow-list filter that stands between the configuration a client sends and the engine:
// only listed directives with plain arguments and a few inline blocks reach the engine.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tvx::service {

// The filtered configuration (every kept line ends with a line feed), or the refusal message:
// "bad <TAG> block" or "config has no server address".
std::expected<std::string, std::string> sanitize_config(std::string_view text);

// One trimmed line rebuilt as the directive and its arguments joined by single blanks, or none
// when the line is dropped.
std::optional<std::string> filter_config_line(std::string_view line);

}  // namespace tvx::service
