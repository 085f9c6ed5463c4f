// The page bridge: the injected script and the native side of its messages.
#include "shell/bridge.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>

namespace tvx::shell {

namespace {

// Captures what it relies on before any page script runs, so the page's later changes to the
// message handler or JSON cannot intercept the token. Events arrive through a function that the
// native side calls by name; it only hands payloads to the page's own listeners.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.@HANDLER@;
  if (!handler || window.__TUNVEXOR__) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const token = "@TOKEN@";
  const send = (message) => {
    message.token = token;
    return post(stringify(message)).then((text) => {
      const answer = parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  };
  const listeners = new Map();
  const unlisten = (event, fn) => {
    const set = listeners.get(String(event));
    if (set) set.delete(fn);
  };
  const listen = (event, fn) => {
    if (typeof fn !== "function") throw new TypeError("listen: the handler must be a function");
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return () => unlisten(name, fn);
  };
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of [...set]) {
      try { fn(payload); } catch (e) { console.error(e); }
    }
  };
  const op = (name) => () => send({ kind: "window", name });
  Object.defineProperty(window, "__TUNVEXOR_EVENT__", { value: deliver });
  Object.defineProperty(window, "__TUNVEXOR__", {
    value: Object.freeze({
      invoke: (name, args) => send({ kind: "invoke", name: String(name), args: args === undefined ? {} : args }),
      listen,
      unlisten,
      window: Object.freeze({
        minimize: op("minimize"),
        hide: op("hide"),
        close: op("close"),
        startDragging: op("start_dragging"),
      }),
    }),
    enumerable: true,
  });
})();
)JS";

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string s(kScript);
  replace_all(s, "@HANDLER@", kHandlerName);
  replace_all(s, "@TOKEN@", token);
  return s;
}

std::string make_bridge_token() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::fputs("tunvexor: no random source for the page bridge\n", stderr);
    std::abort();
  }
  std::string hex;
  for (unsigned char b : bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view text, std::string_view token) {
  auto parsed = json::read_strict(text);
  if (!parsed || !parsed->is_object()) return std::unexpected("not a bridge message");
  const auto& m = *parsed;
  if (json::string_member(m, "token") != token) {
    return std::unexpected("the message does not come from the application's own page");
  }
  auto kind = json::string_member(m, "kind");
  auto name = json::string_member(m, "name");
  if (!kind || !name) return std::unexpected("not a bridge message");
  BridgeMessage out;
  out.name = std::move(*name);
  const std::string& k = *kind;
  if (k == "invoke") {
    out.kind = BridgeMessage::Kind::Invoke;
    if (const auto* a = json::member(m, "args")) out.args = *a;
  } else if (k == "window") {
    out.kind = BridgeMessage::Kind::Window;
  } else {
    return std::unexpected("not a bridge message");
  }
  return out;
}

std::string write_bridge_answer(const client::CallAnswer& answer) {
  json::OrderedJson out = json::OrderedJson::object();
  out["ok"] = answer.has_value();
  if (answer) {
    out["value"] = *answer;
  } else {
    out["error"] = answer.error();
  }
  return json::write_compact(out);
}

std::string event_script(std::string_view event, const json::OrderedJson& payload) {
  return "window.__TUNVEXOR_EVENT__ && window.__TUNVEXOR_EVENT__(" + json::write_compact(json::OrderedJson(std::string(event))) +
         "," + json::write_compact(payload) + ");";
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace tvx::shell
