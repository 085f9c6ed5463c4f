#pragma once
// UTF-8 and Unicode white space helpers. White space everywhere in Tunvexor is Unicode's
// White_Space property, not only ASCII.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::text {

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, putting U+FFFD in place of each maximal invalid subpart (the Unicode
// recommended practice, as WHATWG and most runtimes do).
std::string utf8_lossy(std::string_view bytes);

// Unicode White_Space property of one code point.
bool is_white_space(char32_t c);

// Trims White_Space code points from both ends / the start / the end of UTF-8 text.
// Bytes that are not valid UTF-8 are never white space.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Splits at runs of White_Space, dropping empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

bool is_blank(std::string_view s);

// Decodes the code point at `pos`; on success sets `len` to its byte length, else returns
// U+FFFD with `len` the length of the invalid subpart (at least 1).
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len);

void append_utf8(std::string& out, char32_t c);

// ASCII-only case folding for comparisons the protocols define that way.
bool iequals_ascii(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view s);

}  // namespace tvx::text
