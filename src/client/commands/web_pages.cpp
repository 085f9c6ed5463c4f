/*
 * Builds web addresses from the configured site base and hands them to the shell to open. The
 * commands copy what they need out of the settings under the config lock and release it before the
 * shell is called, so a slow opener does not hold up other users of the settings.
 */
#include "client/commands/web_pages.hpp"

#include "client/api.hpp"
#include "client/state.hpp"

namespace tvx::client::commands {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The temporary lock lasts until base_url has returned its string.
std::string site_base(AppState& state) { return base_url(state.config.lock()->site_base); }

CommandResult open(const AppHandle& app, const std::string& url) {
  if (auto opened = app.shell->open_link(url); !opened) {
    return std::unexpected(message_error("Cannot open the browser: " + opened.error()));
  }
  return json::OrderedJson(nullptr);
}

}  // namespace

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would make `c >> 4` a negative index into kHex. For example,
  // 0xC3 gives 12 and 3, so "%C3".
  for (unsigned char c : value) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 0x0f]};
    }
  }
  return out;
}

async::Task<CommandResult> open_site_page(AppHandle app, CommandArgs args) {
  const std::string& page = args.text("page");
  // The exact match also means that `page` can join the path unencoded.
  if (page != "terms" && page != "privacy") co_return std::unexpected(message_error("Unknown page"));
  co_return open(app, site_base(registered_state(app)) + "/" + page);
}

async::Task<CommandResult> open_buy_page(AppHandle app, CommandArgs) {
  std::string url;
  {
    auto c = registered_state(app).config.lock();
    url = base_url(c->site_base) + "/buy";
    // Encoded, so that a stored value cannot add parameters or a fragment to the address.
    if (c->account_number) url += "?account=" + percent_encode(*c->account_number);
  }
  co_return open(app, url);
}

async::Task<CommandResult> open_delete_account_page(AppHandle app, CommandArgs) {
  co_return open(app, site_base(registered_state(app)) + "/delete-account");
}

async::Task<CommandResult> open_vpn_settings(AppHandle, CommandArgs) {
  co_return std::unexpected(message_error("Not available on this device"));
}

}  // namespace tvx::client::commands
