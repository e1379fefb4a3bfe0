/*
 * Pins down how AppConfig is read from JSON text or a parsed JSON value and how it is written in
 * compact and pretty form. A read gives either a config or an error whose to_string() joins a
 * message with a line and column. Results are compared as exact strings, so key order, spacing and
 * wording all count. Written text is also fed back into the reader, which must restore an equal
 * config.
 */
#include "services/config/app_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace app_config_test {

using vantorel::services::config::AppConfig;
using vantorel::services::config::app_config_keys;

namespace {

// Byte for byte the pretty form of the defaults: two spaces per level, an empty map as {} on one
// line, unset optionals as null, and no newline after the last brace. A new key or changed default
// must be entered here and in kDefaultCompact.
const char* const kDefaultPretty = R"({
  "favorites": [
    "xqc",
    "adinross",
    "trainwreckstv",
    "jahrein",
    "elraenn"
  ],
  "channel_groups": {},
  "player_choice": "internal",
  "player_type": "internal",
  "refresh_interval_seconds": 60,
  "start_minimized": false,
  "minimize_to_tray": false,
  "notifications_enabled": true,
  "sound_notifications_enabled": true,
  "custom_sound_path": "",
  "notify_on_category_change": true,
  "alert_keywords": "",
  "run_on_startup": false,
  "auto_open_chat": false,
  "show_embedded_chat": true,
  "streamlink_path": "",
  "player_path": "",
  "vlc_path": "",
  "mpv_path": "",
  "stream_quality": "best",
  "default_quality": "best",
  "extra_streamlink_args": "",
  "custom_player_args": "",
  "chat_max_messages": 500,
  "squad_view_slots": [
    "",
    "",
    "",
    ""
  ],
  "dark_mode": true,
  "auto_update_on_startup": true,
  "volume": 100,
  "muted": false,
  "window_width": 1340,
  "window_height": 820,
  "window_x": null,
  "window_y": null,
  "window_maximized": false,
  "kick_token": "",
  "kick_user_id": null,
  "kick_username": "",
  "kick_avatar": "",
  "kick_cookies": "",
  "kick_xsrf": "",
  "kick_user_agent": "",
  "kick_chat_color": "#60E0B1"
})";

// Adjacent raw literals join with nothing between them. The array-form test also looks up each
// key's value in this text, so a key missing here would put null into that array.
const char* const kDefaultCompact =
    R"({"favorites":["xqc","adinross","trainwreckstv","jahrein","elraenn"],"channel_groups":{},)"
    R"("player_choice":"internal","player_type":"internal","refresh_interval_seconds":60,"start_minimized":false,)"
    R"("minimize_to_tray":false,"notifications_enabled":true,"sound_notifications_enabled":true,)"
    R"("custom_sound_path":"","notify_on_category_change":true,"alert_keywords":"","run_on_startup":false,)"
    R"("auto_open_chat":false,"show_embedded_chat":true,"streamlink_path":"","player_path":"","vlc_path":"",)"
    R"("mpv_path":"","stream_quality":"best","default_quality":"best","extra_streamlink_args":"",)"
    R"("custom_player_args":"","chat_max_messages":500,"squad_view_slots":["","","",""],"dark_mode":true,)"
    R"("auto_update_on_startup":true,"volume":100,"muted":false,"window_width":1340,"window_height":820,)"
    R"("window_x":null,"window_y":null,"window_maximized":false,"kick_token":"","kick_user_id":null,)"
    R"("kick_username":"","kick_avatar":"","kick_cookies":"","kick_xsrf":"","kick_user_agent":"",)"
    R"("kick_chat_color":"#60E0B1"})";

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one. After a failed read the caller gets the defaults, so its later checks still run with the
// failure already recorded.
AppConfig read_ok(std::string_view text) {
  auto config = AppConfig::from_json_text(text);
  EXPECT_TRUE(config.has_value()) << text << " -> " << (config ? "" : config.error().to_string());
  return config ? *config : AppConfig::defaults();
}

}  // namespace

TEST(AppConfig, HasFortyTwoKeysInOrder) {
  const auto& keys = app_config_keys();
  ASSERT_EQ(keys.size(), 42u);
  EXPECT_EQ(keys.front(), "favorites");
  EXPECT_EQ(keys[24], "squad_view_slots");
  EXPECT_EQ(keys.back(), "kick_chat_color");
}

TEST(AppConfig, PrettyAndCompactFormsOfTheDefaultsAreExact) {
  EXPECT_EQ(AppConfig::defaults().to_pretty_json(), kDefaultPretty);
  EXPECT_EQ(AppConfig::defaults().to_json(), kDefaultCompact);
}

TEST(AppConfig, EmptyObjectGivesDefaultsWithNoMultiViewSlots) {
  AppConfig expected = AppConfig::defaults();
  // An absent squad_view_slots reads as an empty list, while defaults() holds four empty strings,
  // so the two differ until the slots are cleared.
  expected.squad_view_slots.clear();
  EXPECT_EQ(read_ok("{}"), expected);
  EXPECT_EQ(read_ok(" \t\r\n{}\n "), expected);
}

TEST(AppConfig, PresentKeysAreTakenOthersDefault) {
  AppConfig c = read_ok(R"({"volume": 40})");
  EXPECT_EQ(c.volume, 40);
  EXPECT_EQ(c.favorites, AppConfig::defaults().favorites);
  EXPECT_TRUE(c.squad_view_slots.empty());

  // The numbers sit at the ends of their ranges: lowest int64, highest uint64, highest uint32. A
  // detour through a narrower or floating type would change them. Key names match by case, so
  // "Volume" is just another unknown key: its string raises no type error and volume stays 100.
  c = read_ok(R"({"window_x": -1920, "window_y": null, "kick_user_id": -9223372036854775808,
                  "refresh_interval_seconds": 18446744073709551615, "window_width": 4294967295,
                  "unknown": {"deep": [1, 2.5, {"x": null}]}, "Volume": "ignored"})");
  EXPECT_EQ(c.window_x, -1920);
  EXPECT_FALSE(c.window_y.has_value());
  EXPECT_EQ(c.kick_user_id, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(c.refresh_interval_seconds, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(c.window_width, 4294967295u);
  EXPECT_EQ(c.volume, 100);
}

// A name repeated inside channel_groups is accepted, so three entries give two names. A repeated
// top-level key is an error instead, as the duplicate `muted` case shows.
TEST(AppConfig, LaterChannelGroupNameWins) {
  AppConfig c = read_ok(R"({"channel_groups": {"abc": "one", "def": "x", "abc": "two"}})");
  EXPECT_EQ(c.channel_groups.size(), 2u);
  EXPECT_EQ(c.channel_groups.at("abc"), "two");
}

// Values go by position: the first to favorites, the second to channel_groups, the third to
// player_choice. Keys past the end of a short array count as absent, so the slots are empty here
// too.
TEST(AppConfig, ArrayFormFillsKeysInOrder) {
  AppConfig c = read_ok(R"([["a", "b"], {"a": "g"}, "external"])");
  EXPECT_EQ(c.favorites, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.channel_groups.at("a"), "g");
  EXPECT_EQ(c.player_choice, "external");
  EXPECT_EQ(c.player_type, "internal");
  EXPECT_TRUE(c.squad_view_slots.empty());

  // All 42 values read back; a 43rd fails.
  std::string all = "[";
  // This json type sorts object keys by name, so the loop takes its order from app_config_keys()
  // and uses the parsed object only for lookup.
  nlohmann::json defaults = nlohmann::json::parse(kDefaultCompact);
  bool first = true;
  for (auto key : app_config_keys()) {
    if (!first) all += ",";
    first = false;
    all += defaults[std::string(key)].dump();
  }
  EXPECT_EQ(read_ok(all + "]"), AppConfig::defaults());
  auto too_many = AppConfig::from_json_text(all + ",1]");
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message, "trailing characters");
}

// For a value of the wrong type or range the column is its last character: in {"volume": 256} the
// digits fill columns 12 to 14, giving 14. For a syntax error it is the character that breaks the
// text: in {"muted": tru} the brace at 14. An integer above the uint64 maximum is read as floating
// point, so 18446744073709551616 fails by type, not by range.
TEST(AppConfig, ReadErrorsCarryExactMessagesAndPositions) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct AppConfig at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct AppConfig at line 1 column 3"},
      {"null", "invalid type: null, expected struct AppConfig at line 1 column 4"},
      {"{\"volume\": 256}", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"{\"volume\": 50.5}", "invalid type: floating point `50.5`, expected u8 at line 1 column 15"},
      {"{\"volume\": 1e2}", "invalid type: floating point `100.0`, expected u8 at line 1 column 14"},
      {"{\"volume\": \"40\"}", "invalid type: string \"40\", expected u8 at line 1 column 15"},
      {"{\"refresh_interval_seconds\": -1}",
       "invalid value: integer `-1`, expected u64 at line 1 column 31"},
      {"{\"window_width\": \"1340\"}", "invalid type: string \"1340\", expected u32 at line 1 column 23"},
      {"{\"window_x\": 2147483648}", "invalid value: integer `2147483648`, expected i32 at line 1 column 23"},
      {"{\"favorites\": null}", "invalid type: null, expected a sequence at line 1 column 18"},
      {"{\"favorites\": [1]}", "invalid type: integer `1`, expected a string at line 1 column 16"},
      {"{\"kick_token\": null}", "invalid type: null, expected a string at line 1 column 19"},
      {"{\"muted\": true,\n \"muted\": false}", "duplicate field `muted` at line 2 column 9"},
      {"{\"muted\": tru}", "expected ident at line 1 column 14"},
      {"{\"muted\" true}", "expected `:` at line 1 column 10"},
      {"{\"muted\": true,}", "trailing comma at line 1 column 16"},
      {"{\"muted\": true \"x\": 1}", "expected `,` or `}` at line 1 column 16"},
      {"{\"unknown\": [1,]}", "trailing comma at line 1 column 16"},
      {"{\"unknown\": [1,}", "expected value at line 1 column 16"},
      {"{\"kick_token\": \"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {"{\"kick_token\": \"\\x\"}", "invalid escape at line 1 column 18"},
      {"{\"volume\": 01}", "invalid number at line 1 column 13"},
      {"{\"chat_max_messages\": 18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 42"},
  };
  for (const auto& c : cases) {
    auto config = AppConfig::from_json_text(c.text);
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error().to_string(), c.message) << c.text;
  }
}

TEST(AppConfig, DeeplyNestedUnknownValueIsRefusedNotACrash) {
  // A reader that recursed without a bound could exhaust the stack on 100000 open brackets. The
  // key is unknown, so skipped values must obey the nesting limit too.
  std::string text = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto config = AppConfig::from_json_text(text);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, "recursion limit exceeded");
}

TEST(AppConfig, WriterEscapesOnlyWhatJsonNeeds) {
  AppConfig c = AppConfig::defaults();
  c.alert_keywords = "a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f çğ 🎮";
  c.channel_groups = {{"k\"ey", "gr\nup"}};
  c.window_x = -5;
  c.kick_user_id = 42;
  const std::string compact = c.to_json();
  // The second half is an ordinary literal because a raw one would keep \x7f as four characters
  // instead of one byte.
  EXPECT_NE(compact.find(R"("alert_keywords":"a\"b\\c/d\b\f\n\r\t\u0001\u001f)"
                         "\x7f çğ 🎮\""),
            std::string::npos);
  EXPECT_NE(compact.find(R"("channel_groups":{"k\"ey":"gr\nup"})"), std::string::npos);
  EXPECT_NE(compact.find(R"("window_x":-5,"window_y":null)"), std::string::npos);
  // channel_groups is written earlier and holds a newline, but as a backslash and an n, so the
  // first real blank must be the one inside alert_keywords.
  EXPECT_EQ(compact.find_first_of(" \n"), compact.find(" çğ"));  // no layout white space at all

  for (const std::string& text : {compact, c.to_pretty_json()}) {
    auto back = AppConfig::from_json_text(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, c);
  }
}

TEST(AppConfig, PrettyFormOfNonEmptyMap) {
  AppConfig c = AppConfig::defaults();
  c.favorites.clear();
  c.channel_groups = {{"a", "x"}, {"b", "y"}};
  const std::string pretty = c.to_pretty_json();
  EXPECT_NE(pretty.find("  \"favorites\": [],\n  \"channel_groups\": {\n    \"a\": \"x\",\n    \"b\": \"y\"\n  },\n"),
            std::string::npos);
  EXPECT_EQ(pretty.back(), '}');
}

TEST(AppConfig, FromJsonValueUsesTheSameRulesWithoutPositions) {
  // Pairs that start with a string make this initializer an object, while {"a"} becomes an array
  // of one string.
  auto c = AppConfig::from_json_value(nlohmann::json{{"volume", 7}, {"favorites", {"a"}}});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->volume, 7);
  EXPECT_EQ(c->favorites, std::vector<std::string>{"a"});

  auto bad = AppConfig::from_json_value(nlohmann::json{{"volume", 300}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid value: integer `300`, expected u8");
  // 1.0 is held as floating point and refused although it has no fraction, just as 1e2 is refused
  // in text.
  EXPECT_FALSE(AppConfig::from_json_value(nlohmann::json{{"volume", 1.0}}).has_value());
  EXPECT_FALSE(AppConfig::from_json_value(nlohmann::json("x")).has_value());
}

}  // namespace app_config_test
