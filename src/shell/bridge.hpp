#pragma once
// The page bridge's two ends that need no window: the script injected at document start (it
// makes the frozen page marker `window.__TUNVEXOR__`) and the native reading of its messages and
// writing of its answers and events.
#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "client/commands/call.hpp"

namespace tvx::shell {

// The name the script message handler is registered under.
inline constexpr std::string_view kHandlerName = "tunvexor";

// The user script. `token` is a per-process secret that every message must carry: the script is
// injected only into the top frame of our own origin, so a sub-frame or another page that posts
// to the handler cannot know it.
std::string bridge_script(std::string_view token);

// A fresh random token (hex).
std::string make_bridge_token();

struct BridgeMessage {
  enum class Kind { Invoke, Window };
  Kind kind = Kind::Invoke;
  std::string name;  // the command, or the window operation ("minimize", "hide", "close", "start_dragging")
  json::OrderedJson args = json::OrderedJson::object();
};

// Reads one message as the page's script posts it (a JSON text). Refuses anything that is not
// exactly that form, or that lacks the token.
std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view text, std::string_view token);

// The answer the page's promise receives: {"ok":true,"value":…} or {"ok":false,"error":…}.
std::string write_bridge_answer(const client::CallAnswer& answer);

// The script that hands one event to the page's listeners.
std::string event_script(std::string_view event, const json::OrderedJson& payload);

// The shell's own refusals, as the page's promise is rejected with them.
std::string command_not_found(std::string_view name);
inline constexpr std::string_view kNotAllowed = "This operation is not allowed for this page";

}  // namespace tvx::shell
