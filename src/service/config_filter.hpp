#pragma once
// The allow-list filter that stands between the configuration a client sends and the engine:
// only listed directives with plain arguments and a few inline blocks reach the engine.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tvx::service {

// The filtered configuration (every kept line ends with a line feed), or the refusal message:
// "bad <TAG> block" or "config has no server address".
std::expected<std::string, std::string> sanitize_config(std::string_view text);

// The engine reads a line in pieces of 255 bytes and takes each further piece for a directive of
// its own, so no kept line may reach this length.
inline constexpr std::size_t MAX_KEPT_LINE = 255;

// One trimmed line rebuilt as the directive and its arguments joined by single blanks, or none
// when the line is dropped (also when the rebuilt line is longer than MAX_KEPT_LINE).
std::optional<std::string> filter_config_line(std::string_view line);

// The directives a kept line may carry, and the inline blocks kept as they stand.
std::span<const std::string_view> allowed_directives();
std::span<const std::string_view> kept_blocks();

}  // namespace tvx::service
