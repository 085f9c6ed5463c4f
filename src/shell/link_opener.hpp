#pragma once
// The link opener: hands a web address to the desktop's default handler for it (GIO), never to a
// shell. Only http and https addresses are opened.
#include <expected>
#include <string>
#include <string_view>

namespace tvx::shell {

// Checks that `address` is an absolute http or https address with a host, strictly by RFC 3986,
// with no blank, control or non-ASCII byte. The error says why it is not.
std::expected<void, std::string> check_web_address(std::string_view address);

// Opens the address with the default handler of its scheme. The error is the opener's own
// description; the web-page commands put "Cannot open the browser: " before it. Any thread.
std::expected<void, std::string> open_web_address(std::string_view address);

}  // namespace tvx::shell
