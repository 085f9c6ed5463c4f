/*
 * Converts the settings record to and from JSON text and keeps it in one file, with the login's
 * secrets sealed on disk. A read passes the file through a size limit, a UTF-8 check,
 * parse_config_text and read_record, then opens the secrets; a save seals a copy of the record,
 * renders it with config_text and replaces the file. parse_config_text and config_text pass
 * secrets through untouched, so sealing belongs to save_config and opening to read_config. The key
 * tables, the numeric indexes in the two record readers and the writer's keys have to change
 * together.
 */
#include "client/settings.hpp"

#include <system_error>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/folders.hpp"
#include "platform/protect.hpp"

namespace tvx::client {
namespace {

using json::OrderedJson;
template <class T>
using Read = std::expected<T, std::string>;

// 4 << 20 is 4,194,304 bytes. read_config and holds_unusable_settings pass the same limit, so both
// judge a file by the same measure.
constexpr std::size_t kMaxConfigBytes = 4u << 20;

// The keys the reader knows, in the file's order; everything else is skipped unread.
const json::Shape kLogin{{{"username", nullptr}, {"password", nullptr}, {"l2tp_psk", nullptr}, {"expires_at", nullptr}}};
const json::Shape kDevices{{}, &device_info_shape()};
// A key's position is its index in read_record: f[0] is "device_id" and f[13] is "site_base".
// Inserting a key in the middle shifts the index of each key after it. Entries with nullptr have
// no nested shape.
const json::Shape kConfig{{{"device_id", nullptr},
                           {"device_limit", nullptr},
                           {"max_devices", nullptr},
                           {"devices", &kDevices},
                           {"assistant", nullptr},
                           {"kill_switch", nullptr},
                           {"block_ads", nullptr},
                           {"account_number", nullptr},
                           {"premium_until", nullptr},
                           {"vpn", &kLogin},
                           {"last_server_id", nullptr},
                           {"language", nullptr},
                           {"api_base", nullptr},
                           {"site_base", nullptr}}};

// A value that may be missing or null; `as` reads the present one.
template <class T>
Read<std::optional<T>> nullable(const OrderedJson* v, std::string_view key, std::optional<T> (*as)(const OrderedJson&),
                                std::string_view expected) {
  // Missing and null both succeed with an empty optional; the outer expected fails only when a
  // value is present and has the wrong kind.
  if (!v || v->is_null()) return std::optional<T>{};
  auto got = as(*v);
  if (!got) return std::unexpected(json::wrong_kind(key, std::string(expected) + " or null", *v));
  return got;
}

// A flag that may be missing (false) but never null.
Read<bool> flag(const OrderedJson* v, std::string_view key) {
  if (!v) return false;
  auto b = json::as_bool(*v);
  if (!b) return std::unexpected(json::wrong_kind(key, "a boolean", *v));
  return *b;
}

Read<std::string> required_text(const OrderedJson* v, std::string_view key) {
  if (!v) return std::unexpected("missing \"" + std::string(key) + "\"");
  auto s = json::as_string(*v);
  if (!s) return std::unexpected(json::wrong_kind(key, "a string", *v));
  return std::move(*s);
}

// Stops at the first bad field. The indexes follow kLogin, and read_record puts "vpn" in front of
// the message.
Read<VpnLogin> read_login(const OrderedJson& v) {
  auto f = json::record_fields(v, kLogin);
  if (!f) return std::unexpected(f.error());
  VpnLogin login;
  auto user = required_text((*f)[0], "username");
  if (!user) return std::unexpected(user.error());
  auto pass = required_text((*f)[1], "password");
  if (!pass) return std::unexpected(pass.error());
  auto psk = nullable((*f)[2], "l2tp_psk", json::as_string, "a string");
  if (!psk) return std::unexpected(psk.error());
  auto expires = nullable((*f)[3], "expires_at", json::as_u64, "an unsigned 64-bit integer");
  if (!expires) return std::unexpected(expires.error());
  return VpnLogin{std::move(*user), std::move(*pass), std::move(*psk), *expires};
}

Read<AppConfig> read_record(const OrderedJson& v) {
  auto fields = json::record_fields(v, kConfig);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  AppConfig c;
  std::string error;
  // Keeps the first error and turns later calls into no-ops, so the message names the earliest bad
  // key: with both "max_devices" and "language" wrong, only "max_devices" is reported. The
  // argument is still evaluated each time; only its result is dropped. An empty `error` stands for
  // success, so messages must not be empty.
  auto take = [&error](auto read, auto& into) {
    if (!error.empty()) return;
    if (read) {
      into = std::move(*read);
    } else {
      error = read.error();
    }
  };
  const auto text = [&f](std::size_t i, std::string_view key) { return nullable(f[i], key, json::as_string, "a string"); };
  take(text(0, "device_id"), c.device_id);
  take(flag(f[1], "device_limit"), c.device_limit);
  take(nullable(f[2], "max_devices", json::as_u32, "an unsigned 32-bit integer"), c.max_devices);
  // Only a missing key leaves the list empty. A null gets past the pointer test, is not an array
  // and refuses the record, unlike "vpn" below.
  if (f[3] && error.empty()) {
    if (!f[3]->is_array()) {
      error = json::wrong_kind("devices", "an array", *f[3]);
    } else {
      for (const auto& item : *f[3]) {
        auto d = read_device_info(item);
        if (!d) {
          error = "\"devices\": " + d.error();
          break;
        }
        c.devices.push_back(std::move(*d));
      }
    }
  }
  take(flag(f[4], "assistant"), c.assistant);
  take(nullable(f[5], "kill_switch", json::as_bool, "a boolean"), c.kill_switch);
  take(flag(f[6], "block_ads"), c.block_ads);
  take(text(7, "account_number"), c.account_number);
  take(nullable(f[8], "premium_until", json::as_u64, "an unsigned 64-bit integer"), c.premium_until);
  // Missing and null both mean no login. This branch and the one for devices bypass `take`, so
  // they test `error` themselves to keep an earlier message from being overwritten.
  if (f[9] && !f[9]->is_null() && error.empty()) {
    auto login = read_login(*f[9]);
    if (login) {
      c.vpn = std::move(*login);
    } else {
      error = "\"vpn\": " + login.error();
    }
  }
  take(text(10, "last_server_id"), c.last_server_id);
  take(text(11, "language"), c.language);
  take(text(12, "api_base"), c.api_base);
  take(text(13, "site_base"), c.site_base);
  // By now `c` may be partly filled; returning the error instead drops it, so callers get a whole
  // record or none.
  if (!error.empty()) return std::unexpected(error);
  return c;
}

// A stored secret that does not open (plain text from an older file, another user's or another
// machine's key) is taken as it stands.
std::string open_secret(const std::string& stored, const std::filesystem::path& key) {
  auto blob = base64::decode(stored);
  // seal_secret writes base64, so text that does not decode did not come from it.
  if (!blob) return stored;
  auto plain = platform::unprotect_data(*blob, key);
  // Decoding alone proves little, since ordinary text can happen to be valid base64; the stored
  // text is replaced only if the key also opens it and the result is UTF-8.
  if (!plain || !text::is_valid_utf8(*plain)) return stored;
  return std::move(*plain);
}

// The protected data is raw bytes, and base64 makes it fit a JSON string.
Read<std::string> seal_secret(const std::string& plain, const std::filesystem::path& key) {
  auto blob = platform::protect_data(plain, key);
  if (!blob) return std::unexpected(blob.error());
  return base64::encode(*blob);
}

template <class T>
OrderedJson or_null(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// The file at `path` is there and is not something read_config would use.
bool holds_unusable_settings(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status looks at the path itself, so a link, a folder or a missing file gives false and
  // no copy is made. An error also ends here, as a type other than regular. save_config resolves
  // links before it calls this.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return false;
  auto bytes = files::read_file(path, kMaxConfigBytes);
  // A file that cannot be read counts as unusable too. The three tests are those read_config
  // applies, so a file it would turn into defaults is kept before being replaced.
  return !bytes || !text::is_valid_utf8(*bytes) || !parse_config_text(*bytes);
}

}  // namespace

std::filesystem::path data_dir(const std::filesystem::path& root) {
  auto dir = root / "tunvexor";
  (void)files::ensure_private_dir(dir);
  return dir;
}

std::filesystem::path data_dir() { return data_dir(platform::roaming_app_data()); }

std::filesystem::path config_path(const std::filesystem::path& data_folder) { return data_folder / "config.json"; }

std::filesystem::path config_path() { return config_path(data_dir()); }

SettingsFiles settings_files(const std::filesystem::path& data_folder) {
  return {config_path(data_folder), platform::default_protect_key_path()};
}

std::expected<AppConfig, std::string> parse_config_text(std::string_view text) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  // The shape lets the parser tell known keys from unknown ones while it reads, which is how a
  // repeated known key is refused and a repeated unknown one ignored.
  auto value = json::read_strict(text, {.shape = &kConfig});
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected("expected an object, found " + std::string(json::kind_name(*value)));
  return read_record(*value);
}

AppConfig read_config(const SettingsFiles& files) {
  // A link (a dotfiles set-up) is followed: the settings are the user's own file.
  auto target = files::follow_links(files.config);
  // Failures here and below are silent: the caller sees the same record as for a first start.
  if (!target) return {};
  auto bytes = files::read_file(*target, kMaxConfigBytes);
  if (!bytes || !text::is_valid_utf8(*bytes)) return {};
  auto config = parse_config_text(*bytes);
  if (!config) return {};
  if (config->vpn) {
    config->vpn->password = open_secret(config->vpn->password, files.protect_key);
    if (config->vpn->l2tp_psk) config->vpn->l2tp_psk = open_secret(*config->vpn->l2tp_psk, files.protect_key);
  }
  return std::move(*config);
}

AppConfig read_config() { return read_config(settings_files(data_dir())); }

// Keys come out in the order they are inserted here. Empty values are written as null, not left
// out, so the file lists all top-level keys.
std::string config_text(const AppConfig& c) {
  OrderedJson o = OrderedJson::object();
  o["device_id"] = or_null(c.device_id);
  o["device_limit"] = c.device_limit;
  o["max_devices"] = or_null(c.max_devices);
  o["devices"] = OrderedJson::array();
  for (const auto& d : c.devices) o["devices"].push_back(device_info_json(d));
  o["assistant"] = c.assistant;
  o["kill_switch"] = or_null(c.kill_switch);
  o["block_ads"] = c.block_ads;
  o["account_number"] = or_null(c.account_number);
  o["premium_until"] = or_null(c.premium_until);
  if (c.vpn) {
    OrderedJson login = OrderedJson::object();
    login["username"] = c.vpn->username;
    login["password"] = c.vpn->password;
    login["l2tp_psk"] = or_null(c.vpn->l2tp_psk);
    login["expires_at"] = or_null(c.vpn->expires_at);
    o["vpn"] = std::move(login);
  } else {
    o["vpn"] = nullptr;
  }
  o["last_server_id"] = or_null(c.last_server_id);
  o["language"] = or_null(c.language);
  o["api_base"] = or_null(c.api_base);
  o["site_base"] = or_null(c.site_base);
  return json::write_pretty(o);
}

std::expected<void, std::string> save_config(const AppConfig& config, const SettingsFiles& files) {
  // Sealing works on a copy, so the caller's record keeps its plain secrets. It also comes before
  // the config file is touched: if it fails, the old file stays as it was.
  AppConfig stored = config;
  if (stored.vpn) {
    auto password = seal_secret(stored.vpn->password, files.protect_key);
    if (!password) return std::unexpected(password.error());
    stored.vpn->password = std::move(*password);
    if (stored.vpn->l2tp_psk) {
      auto psk = seal_secret(*stored.vpn->l2tp_psk, files.protect_key);
      if (!psk) return std::unexpected(psk.error());
      stored.vpn->l2tp_psk = std::move(*psk);
    }
  }
  const std::string text = config_text(stored);
  // Through a link the save replaces the file it points to, in that file's own folder.
  auto target = files::follow_links(files.config);
  if (!target) return std::unexpected(target.error());
  // The check, the copy and the write all use the resolved target, so a kept copy lands beside the
  // real file and not beside the link.
  if (holds_unusable_settings(*target)) {
    // The reader gave the defaults for this file; keep a copy for the user rather than replace
    // the account number and login it may still hold. Without that copy nothing is saved.
    if (auto kept = files::set_aside(*target, ".invalid", files::Aside::copy); !kept) {
      return std::unexpected(kept.error());
    }
  }
  return files::write_file_atomic(*target, text);
}

std::expected<void, std::string> save_config(const AppConfig& config) {
  return save_config(config, settings_files(data_dir()));
}

}  // namespace tvx::client
