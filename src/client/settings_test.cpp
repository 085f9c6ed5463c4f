/*
 * Checks the settings code against real files in a temporary folder: which texts the reader
 * accepts, the exact bytes the writer produces, and what a save does with secrets, unusable files,
 * links and failures. Most tests use a fixture that writes a text and reads it back through
 * read_config, so parsing and the opening of secrets are tested together; the byte-level test
 * calls config_text and parse_config_text directly. One expected default text is shared, either
 * compared as it is or edited into other expected texts.
 */
#include "client/settings.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/testing.hpp"
#include "platform/protect.hpp"

namespace tvx::client {
namespace {

using tvx::testing::TempDir;

// The exact text of a default record, with two-space indents and no newline at the end. A new
// field in AppConfig needs its line here, at the place where config_text writes it.
constexpr std::string_view kDefaultFile = R"({
  "device_id": null,
  "device_limit": false,
  "max_devices": null,
  "devices": [],
  "assistant": false,
  "kill_switch": null,
  "block_ads": false,
  "account_number": null,
  "premium_until": null,
  "vpn": null,
  "last_server_id": null,
  "language": null,
  "api_base": null,
  "site_base": null
})";

// The key's folder does not exist at the start, so the first save that seals a secret has to
// create it. GoogleTest builds a new fixture for each test, so no file carries over.
struct Settings : ::testing::Test {
  TempDir dir;
  SettingsFiles files{dir / "config.json", dir / "key" / "protect.key"};
  // Overwrites config.json with `text` and reads it through the full path, secrets included.
  AppConfig read(std::string_view text) {
    testing::write_text(files.config, text);
    return read_config(files);
  }
};

// "block_ads": true is the witness: an accepted text yields true, a refused one must yield the
// complete defaults. A reader that kept the fields before the bad one would return true and fail.
TEST_F(Settings, ReaderTakesAllOrNothing) {
  // Begins with a comma and closes the object, so the text in front of it must leave the object
  // open after a member.
  const std::string valid_tail = R"(, "account_number": "1234567812345678"})";
  // The refusals sit on the edges of the rules. 4294967296 is one more than 32 bits can hold, and
  // 1e3 is refused although it equals 1000, because it is not written as an integer. A hundred
  // nested brackets pass under an unknown key but not under "vpn", which needs an object.
  // "Block_Ads" differs in case and so is unknown; that text is refused for its numeric
  // "account_number".
  struct Case {
    std::string text;
    bool used;
  } cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"block_ads\": true" + valid_tail, true},  // two byte-order marks
      {"{\"theme\": {\"x\": [1, 2]}, \"block_ads\": true" + valid_tail, true},
      {"  {\"block_ads\": true" + valid_tail + " \n\t", true},
      // Unknown keys are skipped whatever they hold: repeats, repeats inside, any depth.
      {R"({"x": 1, "x": 2, "block_ads": true)" + valid_tail, true},
      {R"({"theme": {"a": 1, "a": [2]}, "block_ads": true)" + valid_tail, true},
      {"{\"theme\": " + std::string(100, '[') + std::string(100, ']') + ", \"block_ads\": true" + valid_tail, true},
      {R"({"vpn": {"username": "u", "password": "p", "x": 1, "x": 2}, "block_ads": true)" + valid_tail, true},
      {R"({"devices": [{"id":"d","name":"n","platform":"p","lastSeen":1,"x":1,"x":{}}], "block_ads": true)" +
           valid_tail,
       true},
      {R"({"block_ads": true, "vpn": {"username": "u", "password": "p", "username": "v"}, "account_number": "1"})",
       false},
      {R"({"block_ads": true, "devices": [{"id":"d","id":"e","name":"n","platform":"p","lastSeen":1}]})", false},
      {"{\"block_ads\": true, \"vpn\": " + std::string(100, '[') + std::string(100, ']') + "}", false},
      {R"({"block_ads": true, "kill_switch": true, "kill_switch": false, "account_number": "1"})", false},
      {R"({"block_ads": true, "devices": null, "account_number": "1"})", false},
      {R"({"block_ads": true, "devices": [{"id":"d","name":"n","platform":"windows"}], "account_number": "1"})", false},
      {R"({"block_ads": true, "vpn": {}, "account_number": "1"})", false},
      {R"({"block_ads": true, "max_devices": 4294967296, "account_number": "1"})", false},
      {R"({"block_ads": true, "premium_until": -1, "account_number": "1"})", false},
      {R"({"block_ads": true, "premium_until": 1.5, "account_number": "1"})", false},
      {R"({"block_ads": true, "premium_until": 1e3, "account_number": "1"})", false},
      {R"({"block_ads": true, "premium_until": "5", "account_number": "1"})", false},
      {R"({"block_ads": null, "account_number": "1"})", false},
      {R"({"block_ads": true, "account_number": "1"} {})", false},
      {R"({"block_ads": true, "account_number": "1"} x)", false},
      {R"({"Block_Ads": true, "account_number": 1})", false},
      {R"([false, true])", false},  // array form, first value has the wrong type
      {"", false},
      {" \n ", false},
      {"{\"block_ads\": true, \"account_number\": \"\xff\"}", false},
  };
  for (const auto& c : cases) {
    AppConfig got = read(c.text);
    EXPECT_EQ(got.block_ads, c.used) << c.text;
    // The flag alone would miss another field left over from a refused text, so the whole record
    // is compared.
    if (!c.used) {
      EXPECT_EQ(got, AppConfig{}) << c.text;
    }
  }
  EXPECT_EQ(read(std::string(R"({"block_ads": true})")).account_number, std::nullopt);
}

// 18446744073709551615 is the largest 64-bit unsigned value, and a detour through a double would
// round it. The device has no "current", which reads as false.
TEST_F(Settings, NullsAndMissingNestedValues) {
  AppConfig c = read(R"({"vpn": null, "kill_switch": null, "max_devices": 3, "premium_until": 18446744073709551615,
    "devices": [{"id":"d","name":"n","platform":"windows","lastSeen":7}]})");
  EXPECT_EQ(c.vpn, std::nullopt);
  EXPECT_EQ(c.kill_switch, std::nullopt);
  EXPECT_EQ(c.max_devices, 3u);
  EXPECT_EQ(c.premium_until, 18446744073709551615ull);
  ASSERT_EQ(c.devices.size(), 1u);
  EXPECT_FALSE(c.devices[0].current);
  // Only the two required login keys are given. "plain" was never sealed, so it must come back
  // unchanged.
  c = read(R"({"vpn": {"username": "u", "password": "plain"}})");
  ASSERT_TRUE(c.vpn);
  EXPECT_EQ(*c.vpn, (VpnLogin{"u", "plain", std::nullopt, std::nullopt}));
  EXPECT_EQ(read("{}"), AppConfig{});
}

// The first half saves defaults and checks the bytes and the file mode; the second checks how a
// list of devices is laid out and that it reads back equal.
TEST_F(Settings, DefaultRecordIsWrittenInFull) {
  ASSERT_TRUE(save_config({}, files));
  EXPECT_EQ(testing::read_text(files.config), kDefaultFile);
  EXPECT_EQ(testing::mode_of(files.config), 0600u);

  AppConfig c;
  // The quotes and the control character in the names must be escaped in the file and restored by
  // the reader.
  c.devices = {{"a", "Laptop \"home\"", "windows", 5, true}, {"b", "n\x01", "linux", 6, false}};
  c.language = "ru";
  ASSERT_TRUE(save_config(c, files));
  const std::string text = testing::read_text(files.config);
  EXPECT_NE(text.find("  \"devices\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"Laptop \\\"home\\\"\","
                      "\n      \"platform\": \"windows\",\n      \"lastSeen\": 5,\n      \"current\": true\n    },\n"
                      "    {\n      \"id\": \"b\",\n      \"name\": \"n\\u0001\","),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  ],\n  \"assistant\": false,"), std::string::npos);
  EXPECT_EQ(read_config(files), c);
}

// The writer's bytes exactly: the escapes JSON requires and no others, nested objects a level
// deeper with all their keys.
TEST(SettingsText, ExactBytes) {
  // Gives the default text with one key's null replaced by `value`. The key must be null there: it
  // works for "device_id" but not for "block_ads", where find returns npos and replace throws.
  auto with = [](std::string_view key, std::string_view value) {
    std::string text(kDefaultFile);
    const std::string line = "\"" + std::string(key) + "\": null";
    return text.replace(text.find(line), line.size(), "\"" + std::string(key) + "\": " + std::string(value));
  };
  AppConfig escapes;
  escapes.device_id = "\b\t\n\f\r \x01\x1f \" \\ / \x7f";
  escapes.language = "ru \xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x99\x82";
  std::string escaped = with("device_id", "\"\\b\\t\\n\\f\\r \\u0001\\u001f \\\" \\\\ / \x7f\"");
  // 16 is the length of "language": null with its quotes: 10 for the key, 2 for the colon and
  // space, 4 for null. The 21 used for "premium_until" below is counted the same way.
  escaped = escaped.replace(escaped.find("\"language\": null"), 16,
                            "\"language\": \"ru \xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x99\x82\"");

  AppConfig login;
  // config_text does no sealing, so the password must appear in the text just as it is given here.
  login.vpn = VpnLogin{"user", "c3RvcmVk", std::nullopt, 1700000000};
  login.premium_until = 18446744073709551615ull;
  std::string nested = with("vpn", "{\n    \"username\": \"user\",\n    \"password\": \"c3RvcmVk\",\n"
                                   "    \"l2tp_psk\": null,\n    \"expires_at\": 1700000000\n  }");
  nested = nested.replace(nested.find("\"premium_until\": null"), 21, "\"premium_until\": 18446744073709551615");

  const std::pair<AppConfig, std::string> cases[] = {
      {{}, std::string(kDefaultFile)}, {escapes, escaped}, {login, nested}};
  // Each pair is checked both ways: the record gives the bytes, and the bytes give the record.
  for (const auto& [record, bytes] : cases) {
    EXPECT_EQ(config_text(record), bytes);
    EXPECT_EQ(parse_config_text(bytes).value_or(AppConfig{}), record);
  }
}

TEST_F(Settings, SecretsAreStoredProtected) {
  AppConfig c;
  c.vpn = VpnLogin{"user", "s3cret-pass", "psk-value", 99};
  ASSERT_TRUE(save_config(c, files));
  const std::string text = testing::read_text(files.config);
  // Neither secret may appear in the file, while the user name stays readable.
  EXPECT_EQ(text.find("s3cret-pass"), std::string::npos);
  EXPECT_EQ(text.find("psk-value"), std::string::npos);
  EXPECT_NE(text.find("\"username\": \"user\""), std::string::npos);
  EXPECT_EQ(read_config(files), c);

  // A plain value from an older file is used as it stands and protected at the next save.
  AppConfig plain = read(R"({"vpn": {"username": "u", "password": "plain-pass", "l2tp_psk": "Zm9v"}})");
  ASSERT_TRUE(plain.vpn);
  EXPECT_EQ(plain.vpn->password, "plain-pass");
  EXPECT_EQ(plain.vpn->l2tp_psk, "Zm9v");  // base64, but not protected data
  ASSERT_TRUE(save_config(plain, files));
  EXPECT_EQ(testing::read_text(files.config).find("plain-pass"), std::string::npos);
  EXPECT_EQ(read_config(files), plain);

  // Protected with another key (another user, another machine): taken as stored.
  auto foreign = platform::protect_data("other", dir / "other.key");
  ASSERT_TRUE(foreign);
  const std::string stored = base64::encode(*foreign);
  AppConfig other = read(R"({"vpn": {"username": "u", "password": ")" + stored + "\"}}");
  ASSERT_TRUE(other.vpn);
  // The reader hands back the base64 text itself, not an empty password or a default record.
  EXPECT_EQ(other.vpn->password, stored);
}

TEST_F(Settings, DamagedKeyLosesOnlyTheLogin) {
  AppConfig c;
  c.account_number = "1234567812345678";
  c.language = "ru";
  c.vpn = VpnLogin{"u", "s3cret-pass", std::nullopt, std::nullopt};
  ASSERT_TRUE(save_config(c, files));
  // Overwrites the key file with bytes that are not a usable key, after the password was sealed
  // with the real one.
  testing::write_text(files.protect_key, "cut short");

  // The stored password no longer opens: taken as it stands, the rest as saved.
  AppConfig read_back = read_config(files);
  ASSERT_TRUE(read_back.vpn);
  // The field now holds the sealed text from the file, so it differs from the password that was
  // saved.
  EXPECT_NE(read_back.vpn->password, "s3cret-pass");
  EXPECT_EQ(read_back.account_number, c.account_number);

  // Saves work again (a new key), so the choices made now survive the next start.
  read_back.block_ads = true;
  // The old password is lost with its key, so a new one is set before the next save seals the
  // field.
  read_back.vpn->password = "fresh-pass";
  ASSERT_TRUE(save_config(read_back, files));
  EXPECT_EQ(read_config(files), read_back);
  EXPECT_EQ(testing::read_text(files.config).find("fresh-pass"), std::string::npos);
  // += adds to the file name without a separator, giving protect.key.damaged, and works on a
  // temporary path, so files.protect_key is unchanged. The damaged key is kept under that name,
  // not overwritten.
  EXPECT_EQ(testing::read_text(std::filesystem::path(files.protect_key) += ".damaged"), "cut short");
}

TEST_F(Settings, ProtectionFailureWritesNothing) {
  // A regular file now stands where the key's folder belongs, so no key can be created and sealing
  // the password fails.
  testing::write_text(dir / "key", "not a folder");
  AppConfig c;
  c.vpn = VpnLogin{"u", "p", std::nullopt, std::nullopt};
  EXPECT_FALSE(save_config(c, files));
  EXPECT_FALSE(std::filesystem::exists(files.config));
  // config.tmp is the name the atomic write uses beside config.json; its absence shows that the
  // save stopped before writing.
  EXPECT_FALSE(std::filesystem::exists(dir / "config.tmp"));
}

TEST_F(Settings, InvalidFileIsKeptAsideBeforeTheFirstSave) {
  // The negative "max_devices" refuses the whole text, though the account number in it is still
  // worth recovering.
  const std::string broken = R"({"account_number": "1234567812345678", "max_devices": -3})";
  EXPECT_EQ(read(broken), AppConfig{});
  ASSERT_TRUE(save_config({}, files));
  EXPECT_EQ(testing::read_text(dir / "config.json.invalid"), broken);
  EXPECT_EQ(testing::read_text(files.config), kDefaultFile);
  // A valid file is simply replaced.
  AppConfig c;
  c.block_ads = true;
  ASSERT_TRUE(save_config(c, files));
  // This save found valid settings, so it made no copy and left the earlier one alone.
  EXPECT_EQ(testing::read_text(dir / "config.json.invalid"), broken);
  EXPECT_TRUE(read_config(files).block_ads);
  // A second unusable file gets a name of its own; the first copy stays as it was.
  for (const std::string later : {"{\"account_number\": \"87654321\"", "\xff"}) {
    testing::write_text(files.config, later);
    ASSERT_TRUE(save_config({}, files));
  }
  EXPECT_EQ(testing::read_text(dir / "config.json.invalid"), broken);
  EXPECT_EQ(testing::read_text(dir / "config.json.invalid-2"), "{\"account_number\": \"87654321\"");
  EXPECT_EQ(testing::read_text(dir / "config.json.invalid-3"), "\xff");
}

// 250 letters and ".json" make a name of 255 bytes, the usual limit on Linux file systems. The
// file itself can be written, but adding ".invalid" would make 263.
TEST_F(Settings, NoCopyOfAnUnusableFileMeansNoSave) {
  // A name that leaves no room for the copy's suffix: neither a link nor a copy can be made.
  files.config = dir / (std::string(250, 'c') + ".json");
  const std::string broken = R"({"account_number": "1234567812345678",)";
  testing::write_text(files.config, broken);
  AppConfig c;
  c.block_ads = true;
  auto saved = save_config(c, files);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Cannot keep a copy of " + files.config.string() + ": ")) << saved.error();
  // The failed copy has to stop the save before the write, so the unusable file keeps its bytes.
  EXPECT_EQ(testing::read_text(files.config), broken);
}

TEST_F(Settings, LinkedFileIsReadAndReplacedWhereItLives) {
  std::filesystem::create_directories(dir / "dotfiles");
  std::filesystem::create_symlink("dotfiles/tunvexor.json", files.config);  // relative to the link's folder
  testing::write_text(dir / "dotfiles" / "tunvexor.json", R"({"account_number": "1234567812345678"})");
  AppConfig c = read_config(files);
  EXPECT_EQ(c.account_number, "1234567812345678");

  c.language = "ru";
  ASSERT_TRUE(save_config(c, files));
  // The save must replace the file behind the link and not the link itself.
  EXPECT_TRUE(std::filesystem::is_symlink(files.config));
  EXPECT_EQ(read_config(files), c);
  // The record has no login, so nothing is sealed and the file matches config_text(c) exactly.
  EXPECT_EQ(testing::read_text(dir / "dotfiles" / "tunvexor.json"), config_text(c));
  // The temporary file belongs in the target's folder, so none may appear beside the link.
  EXPECT_FALSE(std::filesystem::exists(dir / "config.tmp"));

  // An unusable target is kept beside itself; a link that points nowhere yet gets its file.
  testing::write_text(dir / "dotfiles" / "tunvexor.json", "[");
  ASSERT_TRUE(save_config(c, files));
  EXPECT_EQ(testing::read_text(dir / "dotfiles" / "tunvexor.json.invalid"), "[");
  std::filesystem::remove(dir / "dotfiles" / "tunvexor.json");
  // With the target gone there is nothing to set aside; the link still resolves to a path, and the
  // save creates the file there.
  ASSERT_TRUE(save_config(c, files));
  EXPECT_TRUE(std::filesystem::is_symlink(files.config));
  EXPECT_EQ(read_config(files), c);
}

TEST_F(Settings, FailedMoveKeepsTheOldFile) {
  // Makes config.json a folder with something in it. It is not a regular file, so no copy is
  // attempted, and the save fails only when the finished file is moved into place.
  std::filesystem::create_directories(files.config / "x");
  auto r = save_config({}, files);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cannot save " + files.config.string() + ": ")) << r.error();
  // The new text was written in full before the move failed, and it stays in config.tmp.
  EXPECT_EQ(testing::read_text(dir / "config.tmp"), kDefaultFile);
}

TEST(SettingsFolders, DataDirIsMadePrivate) {
  TempDir root;
  // "roaming" does not exist yet, so the parent folder has to be created as well.
  auto d = data_dir(root / "roaming");
  EXPECT_EQ(d, root / "roaming" / "tunvexor");
  EXPECT_EQ(testing::mode_of(d), 0700u);
  EXPECT_EQ(config_path(d), d / "config.json");
}

}  // namespace
}  // namespace tvx::client
