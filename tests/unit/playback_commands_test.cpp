// The playback commands against the fake Kick web API, stand-in external
// players and player slots whose thread is a queue the test reads (or the
// fake libmpv, where a slot must be started).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/player.hpp"
#include "services/kick_api/client.hpp"
#include "services/kick_api/playback_sources.hpp"
#include "services/mpv_player/live_load.hpp"
#include "support/fake_kick_api.hpp"
#include "support/fake_mpv.hpp"
#include "support/fake_players.hpp"
#include "support/fake_surfaces.hpp"
#include "support/own_threads.hpp"
#include "support/recording_sink.hpp"
#include "support/run_async.hpp"
#include "support/test_support.hpp"

namespace playback_commands_test {

namespace {

namespace commands = vantorel::commands::player;
namespace config = vantorel::services::config;
namespace kick = vantorel::services::kick_api;
namespace mpv = vantorel::services::mpv_player;
namespace player = vantorel::services::player;
using Json = nlohmann::ordered_json;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using vantorel::test::thread_names;
using vantorel::test::RecordingEventSink;
using vantorel::test::run_async;
using Strings = std::vector<std::string>;

// Bad input is answered with this prefix and then the detail, so the tests below compare the whole
// text as kInvalid plus one specific message.
constexpr const char* kInvalid = "Geçersiz işlem veya parametre: ";

// ---- pure rules ----------------------------------------------------------------

TEST(BuildHeaderFields, TheHeaderRules) {
  // One row holds the page's header map and the two results of a good build. The user agent is
  // expected apart from the field list, since a User-Agent entry does not appear in `fields`.
  struct Case {
    std::optional<mpv::PageHeaders> headers;
    std::optional<std::string> user_agent;
    std::string fields;  // empty with `error` set
    std::optional<std::string> error;
  };
  // These two follow the page's own headers. A page header with the same name in any letter case
  // replaces its default: "referer" given alone leaves only Origin to be appended, and "ORIGIN"
  // with "Referer" leaves nothing.
  const std::string defaults = "Referer: https://kick.com/,Origin: https://kick.com";
  // The fields are joined with commas, so a comma inside a value becomes a space: "a,b,,c" turns
  // into "a b  c", with two spaces for the double comma. Names and values are trimmed before they
  // are checked, which is why "v\n" passes while "a\nb" is refused. An entry with a blank name is
  // skipped without a look at its value, and a blank User-Agent counts as not given. The zero byte
  // case passes its length, 3, because a plain literal would end at that byte.
  const Case cases[] = {
      {std::nullopt, std::nullopt, defaults, std::nullopt},
      {mpv::PageHeaders{}, std::nullopt, defaults, std::nullopt},
      {mpv::PageHeaders{{"referer", "https://x.example/"}}, std::nullopt,
       "referer: https://x.example/,Origin: https://kick.com", std::nullopt},
      {mpv::PageHeaders{{"ORIGIN", "https://o.example"}, {"Referer", "r"}}, std::nullopt, "ORIGIN: https://o.example,Referer: r",
       std::nullopt},
      {mpv::PageHeaders{{"X-List", "a,b,,c"}}, std::nullopt, "X-List: a b  c," + defaults, std::nullopt},
      {mpv::PageHeaders{{"  X-Pad \t", "  v  v  "}}, std::nullopt, "X-Pad: v  v," + defaults, std::nullopt},
      {mpv::PageHeaders{{"X-Empty", "   "}}, std::nullopt, "X-Empty: ," + defaults, std::nullopt},
      {mpv::PageHeaders{{"   ", "anything\nat all"}}, std::nullopt, defaults, std::nullopt},
      {mpv::PageHeaders{{"User-Agent", "  "}}, std::nullopt, defaults, std::nullopt},
      {mpv::PageHeaders{{"user-agent", " Agent/2 "}, {"X-A", "1"}}, "Agent/2", "X-A: 1," + defaults, std::nullopt},
      {mpv::PageHeaders{{"X-Trail", "v\n"}}, std::nullopt, "X-Trail: v," + defaults, std::nullopt},
      {mpv::PageHeaders{{"X A", "v"}}, std::nullopt, "", "Geçersiz HTTP başlık adı: X A"},
      {mpv::PageHeaders{{" X:A ", "v"}}, std::nullopt, "", "Geçersiz HTTP başlık adı: X:A"},
      {mpv::PageHeaders{{"X.A", "v"}}, std::nullopt, "", "Geçersiz HTTP başlık adı: X.A"},
      {mpv::PageHeaders{{"X-Bad", "a\nb"}}, std::nullopt, "", "HTTP başlık değeri kontrol karakteri içeremez: X-Bad"},
      {mpv::PageHeaders{{"X-Bad", "a\rb"}}, std::nullopt, "", "HTTP başlık değeri kontrol karakteri içeremez: X-Bad"},
      {mpv::PageHeaders{{"X-Bad", std::string("a\0b", 3)}}, std::nullopt, "",
       "HTTP başlık değeri kontrol karakteri içeremez: X-Bad"},
      // The first offending entry in map order decides.
      {mpv::PageHeaders{{"A b", "v"}, {"B", "x\ny"}}, std::nullopt, "", "Geçersiz HTTP başlık adı: A b"},
  };
  // A row with an error checks only the message and moves on, because there is no built value to
  // read in that case.
  for (const Case& c : cases) {
    auto built = mpv::build_header_fields(c.headers);
    if (c.error) {
      ASSERT_FALSE(built) << *c.error;
      EXPECT_EQ(built.error().display_text(), std::string(kInvalid) + *c.error);
      continue;
    }
    ASSERT_TRUE(built) << built.error().display_text();
    EXPECT_EQ(built->user_agent, c.user_agent) << c.fields;
    EXPECT_EQ(built->fields, c.fields);
    // Split at commas, the list gives its fields back (defaults as parsed too).
    EXPECT_EQ(mpv::build_header_fields(std::nullopt)->fields, mpv::default_header_fields());
  }
}

// The result is the key under which a channel is looked up, played and stopped, so different
// spellings of one channel have to end in the same text.
TEST(PlayStreamName, NormalisedToTheLowerCaseSlug) {
  const std::pair<const char*, const char*> cases[] = {
      {"@Foo", "foo"},
      {"FOO", "foo"},
      {"  https://kick.com/Foo/  ", "foo"},
      {"https://kick.com/https://kick.com/Foo", "foo"},
      {"http://kick.com/Foo//", "foo"},
      {"kick.com/Foo", "foo"},
      {"@@kick.com/Bar", "bar"},
      // The passes run https, http, bare host: a bare host first keeps an https address behind it.
      {"kick.com/https://kick.com/foo", "https://kick.com/foo"},
      {"İzmir", "i\xcc\x87zmir"},  // full Unicode lower case
      {"@", ""},
      {"/", ""},
      {"   ", ""},
      {"https://kick.com/", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(commands::play_stream_name(in), out) << in;
}

// ---- commands against the fake Kick web API ----------------------------------------

// A channel answer: live with a title and viewers when `live`.
std::string channel_body(const std::string& slug, bool live, const std::string& extra_live = "",
                         std::optional<std::string> playback_url = std::nullopt) {
  // Without a playback URL the key is left out altogether instead of being sent as null. The
  // trailing comma belongs to the fragment, so the JSON stays valid either way.
  const std::string url = playback_url ? fmt::format(R"("playback_url":"{}",)", *playback_url) : "";
  // An offline channel has a null livestream, and `extra_live` is ignored for it. The doubled
  // braces are fmt's escape for a single brace.
  if (!live) return fmt::format(R"({{"id":1,"slug":"{}",{}"livestream":null}})", slug, url);
  // `extra_live` is pasted directly after the viewer count, so a caller must begin it with a
  // comma, as in `,"start_time":"..."`.
  return fmt::format(
      R"({{"id":1,"slug":"{}",{}"livestream":{{"session_title":"Akşam yayını","viewer_count":321{}}},"chatroom":{{"id":9}}}})",
      slug, url, extra_live);
}

class PlaybackCommandsTest : public ::testing::Test {
 protected:
  PlaybackCommandsTest() {
    state_ = std::make_shared<vantorel::app::AppState>();
    state_->config = std::make_shared<vantorel::core::AsyncRwLock<config::AppConfig>>();
    auto api = std::make_shared<kick::KickApiClient>();
    auto http = kick::build_shared_http_client();
    EXPECT_TRUE(http.has_value());
    api->client = std::move(*http);
    // The client takes its environment from the fake server, so channel lookups reach the answers
    // that the tests register.
    api->env = server_.shared_environment();
    state_->kick_api = api;
    state_->external_players = std::make_shared<player::ExternalPlayerRegistry>();
    state_->playing_channel = std::make_shared<vantorel::core::AsyncRwLock<std::optional<std::string>>>();
    // The surfaces must be attached before a slot is asked for; with no surface host a load fails
    // with "ana pencere bağlı değil", which a later test provokes on purpose.
    EXPECT_TRUE(mpv::attach_main_window(*manager_, &surfaces_));
    mpv::LiveLoadSettings live;
    live.url_policy = server_.policy();
    manager_->set_live_settings(live);
  }
  // Runs after TearDown and before the members are destroyed, so slots that a test left running
  // are shut down while the surfaces they draw on still exist.
  ~PlaybackCommandsTest() override {
    player::kill_external_players(*state_->external_players);
    mpv::shutdown_player_slots(*manager_);
  }
  // Every stand-in player a test started has ended by now, each with its child.
  void TearDown() override {
    // Players are ended before the check, so a test may finish with some still running. The check
    // then also covers the children those players started.
    player::kill_external_players(*state_->external_players);
    EXPECT_TRUE(players_.all_ended());
  }

  // The write guard lives until the function returns, so `change` runs under the lock and a
  // command started afterwards sees the complete new configuration.
  void set_config(std::function<void(config::AppConfig&)> change) {
    auto cfg = state_->config->write_blocking();
    change(*cfg);
  }
  // Copies the value out while the temporary guard is still held; the guard goes at the end of the
  // statement, so the caller keeps no lock.
  std::optional<std::string> playing() { return *state_->playing_channel->write_blocking(); }
  void serve_channel(const std::string& slug, const std::string& body) {
    server_.answer("/api/v2/channels/" + slug, FakeAnswer::json(body));
  }

  // A slot whose "thread" is a queue the test reads.
  std::shared_ptr<mpv::SlotCommandChannel> running_slot(const std::string& id) {
    // Asking for the slot's window creates the slot if there is none yet. The `at(id)` further
    // down depends on that, since it throws for an unknown id.
    EXPECT_TRUE(manager_->slot_window(id));
    // The queue is shared between the worker and the test. A stop takes the worker out of its
    // slot, and the test can still read what was sent because it holds its own reference.
    auto channel = mpv::make_slot_command_channel();
    mpv::SlotWorker worker;
    worker.commands = channel;
    // Starts as false, so the slot looks as if it had a live thread although nothing takes
    // commands from the queue except the test.
    worker.ended = std::make_shared<std::atomic<bool>>(false);
    // The slot map is shared with the manager's own work, so it is touched only under this mutex.
    // The window was requested before the lock was taken.
    std::lock_guard lock(manager_->slots_mutex);
    manager_->slots.at(id).worker = std::move(worker);
    return channel;
  }
  // Empties the queue without waiting. Commands come out in the order they were sent, and a second
  // call returns only what arrived since the first.
  static std::vector<mpv::SlotCommand> drain(mpv::SlotCommandChannel& channel) {
    std::vector<mpv::SlotCommand> out;
    while (auto c = channel.try_pop()) out.push_back(std::move(*c));
    return out;
  }
  // Looks without creating, unlike slot_window, so a test can prove that a refused command made no
  // slot.
  bool has_slot(const std::string& id) {
    std::lock_guard lock(manager_->slots_mutex);
    return manager_->slots.contains(id);
  }

  FakeKickApi server_;
  std::shared_ptr<vantorel::app::AppState> state_;
  // Declared before the manager, which is given a pointer to it, so it is destroyed after the
  // fixture's reference to the manager is gone.
  vantorel::test::FakeSurfaces surfaces_;
  // Built with the id of the thread that runs the test body, which thereby stands in for the
  // application's main thread.
  std::shared_ptr<mpv::MpvPlayerManager> manager_ =
      std::make_shared<mpv::MpvPlayerManager>(std::this_thread::get_id());
  vantorel::core::AsyncRuntime runtime_{2, 2};
  RecordingEventSink events_;
  vantorel::test::FakePlayers players_;
};

TEST_F(PlaybackCommandsTest, StreamInfoOfALiveAndAnOfflineChannel) {
  // The unreadable start_time makes the lookup fall back to created_at. That value names no zone
  // and is read as UTC, so "2024-05-01 10:00:00.5" comes back as "2024-05-01T10:00:00.500+00:00".
  serve_channel("somechannel", channel_body("somechannel", true, R"(,"start_time":"not a time","created_at":"2024-05-01 10:00:00.5")",
                                            "https://cdn.example/master.m3u8"));
  serve_channel("quiet", channel_body("quiet", false, "", "https://cdn.example/q.m3u8"));
  // A start time with an offset is converted to UTC: 12:00 at +02:00 is reported as 10:00 at
  // +00:00.
  serve_channel("foo", channel_body("foo", true, R"(,"start_time":"2024-05-01T12:00:00+02:00")"));
  set_config([](config::AppConfig& c) { c.player_type = "Internal"; });

  // The blanks and the tab are trimmed and the name is lower-cased before the lookup, so this
  // finds the answer registered for "somechannel".
  auto live = run_async(commands::get_stream_info(state_, "  SomeChannel \t"));
  ASSERT_TRUE(live) << live.error().display_text();
  // Comparing the dumped text fixes the order of the keys as well as their values. player_type
  // repeats the configured spelling, while player_mode is one of the lower-case words "internal"
  // and "external".
  EXPECT_EQ(live->dump(),
            R"({"channel_name":"somechannel","is_live":true,"playback_url":"https://cdn.example/master.m3u8",)"
            R"("embed_url":"https://player.kick.com/somechannel","player_mode":"internal","player_type":"Internal",)"
            R"("title":"Akşam yayını","viewers":321,"started_at":"2024-05-01T10:00:00.500+00:00"})");

  // An empty player type counts as external, as the player_mode check below shows.
  set_config([](config::AppConfig& c) { c.player_type = ""; });
  auto offline = run_async(commands::get_stream_info(state_, "quiet"));
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["is_live"], false);
  // The playback URL is passed on for an offline channel too; only the title, the viewers and the
  // start time fall back to empty, zero and null.
  EXPECT_EQ((*offline)["playback_url"], "https://cdn.example/q.m3u8");
  EXPECT_EQ((*offline)["title"], "");
  EXPECT_EQ((*offline)["viewers"], 0);
  EXPECT_TRUE((*offline)["started_at"].is_null());
  EXPECT_EQ((*offline)["player_mode"], "external");

  // "@" reaches the lookup (which strips it itself) and stays in the record.
  auto at = run_async(commands::get_stream_info(state_, "@foo"));
  ASSERT_TRUE(at);
  EXPECT_EQ((*at)["channel_name"], "@foo");
  EXPECT_EQ((*at)["embed_url"], "https://player.kick.com/@foo");
  EXPECT_EQ((*at)["started_at"], "2024-05-01T10:00:00+00:00");
  EXPECT_TRUE((*at)["playback_url"].is_null());

  // Nothing is registered for this channel on the fake server, and the command reports the failed
  // lookup as a channel that was not found.
  auto missing = run_async(commands::get_stream_info(state_, "nobody"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display_text().starts_with("Kanal bulunamadı")) << missing.error().display_text();
}

TEST_F(PlaybackCommandsTest, HlsVariantsAsTheyAreListed) {
  // The variant's address is relative, so it has to be resolved against the playlist's own:
  // "480.m3u8" becomes the server's origin plus "/480.m3u8". The label comes from the height, 480
  // giving "480p", and fps is null because the entry states no frame rate.
  server_.answer("/m.m3u8", FakeAnswer::json("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=852x480\n480.m3u8\n"));
  server_.answer("/none.m3u8", FakeAnswer::json("#EXTM3U\n"));
  auto variants = run_async(commands::get_hls_variants(state_, server_.origin() + "/m.m3u8"));
  ASSERT_TRUE(variants) << variants.error().display_text();
  EXPECT_EQ(variants->dump(), fmt::format(R"([{{"index":0,"label":"480p","width":852,"height":480,"fps":null,)"
                                          R"("bandwidth":900000,"url":"{}/480.m3u8"}}])",
                                          server_.origin()));
  // A playlist without variants is a success with an empty list, not an error.
  EXPECT_EQ(run_async(commands::get_hls_variants(state_, server_.origin() + "/none.m3u8"))->dump(), "[]");
  // Counted before the refused call and compared after it, so the test proves that the address is
  // turned down before a request reaches the server.
  const std::size_t asked = server_.requests().size();
  auto refused = run_async(commands::get_hls_variants(state_, "http://192.168.0.10/m.m3u8"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display_text(),
            std::string(kInvalid) + "Yerel veya özel ağ adreslerine akış isteği yapılamaz");
  EXPECT_EQ(server_.requests().size(), asked);
}

// An explicit force_external wins over the configured type in both directions. Only without it
// does the type decide, and then "internal" in any letter case selects the built-in player.
TEST_F(PlaybackCommandsTest, TheModeIsChosenByForceExternalElseByThePlayerType) {
  serve_channel("foo", channel_body("foo", true, "", "https://cdn.example/foo/master.m3u8"));
  // `program` is the executable that has to be started. A null pointer means that the play must
  // leave no external player registered for the channel.
  struct Case {
    const char* player_type;
    std::optional<bool> force_external;
    const char* mode;
    const char* program;  // started, or none
  };
  // With "internal" configured but external forced, the type names no program to start, and VLC is
  // used, just as it is for an empty type.
  const Case cases[] = {
      {"vlc", false, "internal", nullptr},
      {"internal", true, "external", "vlc"},
      {"Internal", std::nullopt, "internal", nullptr},
      {"INTERNAL", std::nullopt, "internal", nullptr},
      {"mpv", std::nullopt, "external", "mpv"},
      {"StreamLink", std::nullopt, "external", "streamlink"},
      {"", std::nullopt, "external", "vlc"},
  };
  for (const Case& c : cases) {
    set_config([&](config::AppConfig& cfg) { cfg.player_type = c.player_type; });
    // Events pile up in the sink, so they are cleared for each row; the check for exactly one
    // event would otherwise count earlier plays.
    events_.clear();
    auto info = run_async(commands::play_stream(state_, &events_, "@Foo", std::nullopt, c.force_external,
                                                players_.search()));
    ASSERT_TRUE(info) << c.player_type << ": " << info.error().display_text();
    EXPECT_EQ((*info)["player_mode"], c.mode) << c.player_type;
    EXPECT_EQ((*info)["player_type"], c.player_type);
    EXPECT_EQ((*info)["channel_name"], "foo");
    EXPECT_EQ((*info)["playback_url"], "https://cdn.example/foo/master.m3u8");
    EXPECT_EQ(events_.names(), Strings{"stream-playback-changed"});
    // The event carries the same record that the command returns, so a listener and the caller
    // cannot end up with different information.
    EXPECT_EQ(events_.events().front().payload, *info);
    EXPECT_EQ(playing(), "foo");
    if (c.program != nullptr) {
      const auto [pid, child] = players_.started(c.program);
      EXPECT_GT(pid, 0) << c.program;
      // The registry is keyed by the normalised name: the play was asked for as "@Foo" and its
      // process is found under "foo".
      EXPECT_EQ(state_->external_players->find("foo")->pid, pid);
    } else {
      EXPECT_FALSE(state_->external_players->find("foo").has_value());
    }
    // Ends this row's player before the next one. An internal row checks that "foo" has no
    // registered player, and one left over from an external row would spoil that.
    player::kill_external_players(*state_->external_players);
  }
}

TEST_F(PlaybackCommandsTest, AnExternalPlayerGetsTheVariantOfTheQualityOrTheEmbedPage) {
  const std::string master = server_.origin() + "/foo/master.m3u8";
  // The two entries cover both ways a variant is found: "360p" has to match by the resolution
  // height of 360, while "720p60" matches the entry that carries this name in VIDEO. One address
  // is relative and the other absolute.
  server_.answer("/foo/master.m3u8",
                 FakeAnswer::json("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1720000,RESOLUTION=640x360\n360.m3u8\n"
                                  "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720,VIDEO=\"720p60\"\n"
                                  "https://cdn.example/720p60.m3u8\n"));
  serve_channel("foo", channel_body("foo", true, "", master));
  serve_channel("bar", channel_body("bar", true));  // no playback URL
  // The default quality differs from the qualities the rows name, so a row shows which one was
  // used. Of the custom arguments only "--fs" is expected on the command line below; the script
  // option is dropped.
  set_config([](config::AppConfig& c) {
    c.player_type = "mpv";
    c.default_quality = "360p";
    c.custom_player_args = "--fs --script=evil.lua";
  });
  // `url` is the last argument the player must receive for this channel and quality.
  struct Case {
    const char* channel;
    std::optional<std::string> quality;
    std::string url;
  };
  // "best" in any letter case means the master playlist itself, with no variant chosen. A channel
  // without a playback URL gets its embed page instead, whatever the quality.
  const Case cases[] = {
      {"foo", std::string("720p60"), "https://cdn.example/720p60.m3u8"},
      {"foo", std::nullopt, server_.origin() + "/foo/360.m3u8"},  // the configured default
      {"foo", std::string("BEST"), master},
      {"foo", std::string(""), master},  // an empty quality is given, not the default
      {"bar", std::string("best"), "https://player.kick.com/bar"},
  };
  for (const Case& c : cases) {
    // External is forced, so each row launches a program; the four plays of "foo" replace one
    // another.
    ASSERT_TRUE(run_async(commands::play_stream(state_, &events_, c.channel, c.quality, true, players_.search())));
    ASSERT_GT(players_.started("mpv").first, 0);
    // The title uses the channel name, then come the accepted custom arguments, and "--" stands in
    // front of the address so that it cannot be taken for an option.
    EXPECT_EQ(players_.args_of("mpv"), (Strings{fmt::format("--title={} - Vantorel", c.channel), "--fs", "--", c.url}))
        << c.channel << " " << c.quality.value_or("<none>");
  }
  // The relaunch of one channel left one player.
  EXPECT_EQ(state_->external_players->size(), 2u);
}

// Each row fails at a later stage: the name is empty, then the lookup finds no channel, then a
// channel is found but no player program. In none of them may the playing channel change or an
// event go out.
TEST_F(PlaybackCommandsTest, AFailedPlayChangesNothingAndAnnouncesNothing) {
  serve_channel("foo", channel_body("foo", true, "", "https://cdn.example/foo/master.m3u8"));
  *state_->playing_channel->write_blocking() = "earlier";
  set_config([](config::AppConfig& c) { c.player_type = "vlc"; });
  struct Case {
    const char* name;
    std::optional<bool> force;
    player::PlayerSearch search;
    std::string error_start;
  };
  // "@" normalises to an empty name and is refused as missing. The last row searches for players
  // with an empty folder list, so VLC is not found although the channel is live.
  const Case cases[] = {
      {"@", std::nullopt, players_.search(), std::string(kInvalid) + "Kanal adı belirtilmedi"},
      {"nobody", std::nullopt, players_.search(), "Kanal bulunamadı"},
      {"foo", std::nullopt, vantorel::test::search_in({}, "/nonexistent"),
       "Oynatıcı bulunamadı: VLC Media Player bulunamadı"},
  };
  for (const Case& c : cases) {
    auto info = run_async(commands::play_stream(state_, &events_, c.name, std::nullopt, c.force, c.search));
    ASSERT_FALSE(info) << c.name;
    EXPECT_TRUE(info.error().display_text().starts_with(c.error_start)) << info.error().display_text();
  }
  // The events are never cleared in this test, so one check after the loop covers all three
  // failures.
  EXPECT_TRUE(events_.events().empty());
  EXPECT_EQ(playing(), "earlier");
  // An emit that fails does not fail the command.
  events_.fail_emits = true;
  EXPECT_TRUE(run_async(commands::play_stream(state_, &events_, "foo", std::nullopt, false, players_.search())));
  EXPECT_EQ(playing(), "foo");
}

// A stop compares its trimmed, lower-cased name with the playing channel and ends that channel's
// external player. Slot "main" is stopped whatever the name is, and the other slots only when no
// name is given.
TEST_F(PlaybackCommandsTest, StopWithANameOrWithout) {
  serve_channel("foo", channel_body("foo", true, "", "https://cdn.example/foo/master.m3u8"));
  serve_channel("bar", channel_body("bar", true, "", "https://cdn.example/bar/master.m3u8"));
  set_config([](config::AppConfig& c) { c.player_type = "vlc"; });
  ASSERT_TRUE(running_slot("main"));
  ASSERT_TRUE(running_slot("squad-1"));
  // "main" starts out visible and above its parent, so that the checks for false further down show
  // an effect of the stop and not the initial state.
  ASSERT_TRUE(manager_->set_slot_visible(true, "main", true));

  // `playing_after` is the channel still recorded once the stop is done. The two flags tell
  // whether the external player of "foo" ended and whether the squad slot was sent anything.
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> playing_after;
    bool foo_player_ends;
    bool squad_stopped;
  };
  // Note the difference between "@foo" and " FOO ": blanks and letter case are evened out, but the
  // "@" is kept, so "@foo" matches nothing and the player lives on. An empty string is a name that
  // matches no channel, while a missing name means everything.
  const Case cases[] = {
      {std::string("bar"), "foo", false, false},    // another channel: foo keeps playing
      {std::string("@foo"), "foo", false, false},   // "@" stays in the key
      {std::string(""), "foo", false, false},       // an empty name is a name
      {std::string(" FOO "), std::nullopt, true, false},
      {std::nullopt, std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    // A stop takes a slot's thread out of the slot: each case starts with both running.
    auto main_slot = running_slot("main");
    auto squad = running_slot("squad-1");
    ASSERT_TRUE(run_async(commands::play_stream(state_, &events_, "foo", std::nullopt, true, players_.search())));
    // The pid is read before the stop, because the process itself is checked afterwards rather
    // than its entry in the registry.
    const pid_t foo_pid = players_.started("vlc").first;
    (void)drain(*main_slot);
    (void)drain(*squad);
    // Drops the play's own event; the command under test must add exactly one.
    events_.clear();

    auto stopped = run_async(commands::stop_stream(state_, manager_, &events_, c.name));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, nullptr);
    EXPECT_EQ(events_.names(), Strings{"stream-stopped"});
    EXPECT_TRUE(events_.events().front().payload.is_null());
    EXPECT_EQ(playing(), c.playing_after) << c.name.value_or("<none>");
    EXPECT_EQ(!vantorel::test::process_alive(foo_pid), c.foo_player_ends) << c.name.value_or("<none>");
    // Slot "main" is stopped, its thread told to end, and hidden for any name.
    const auto to_main = drain(*main_slot);
    // Exactly two commands are expected and their order matters: playback is stopped first, and
    // only then is the thread told to end.
    ASSERT_EQ(to_main.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<mpv::slot_command::Stop>(to_main[0]));
    EXPECT_TRUE(std::holds_alternative<mpv::slot_command::Shutdown>(to_main[1]));
    {
      std::lock_guard lock(manager_->slots_mutex);
      EXPECT_FALSE(manager_->slots.at("main").visible);
      EXPECT_FALSE(manager_->slots.at("main").above_parent);
    }
    // The squad queue was emptied before the stop, so whatever is in it now was sent by the stop
    // itself.
    EXPECT_EQ(!drain(*squad).empty(), c.squad_stopped);
    // Shows "main" again for the next row, which could not otherwise tell its own hiding from this
    // one's.
    ASSERT_TRUE(manager_->set_slot_visible(true, "main", true));
    // In the first three rows the player of "foo" survives the stop, so it is ended here.
    player::kill_external_players(*state_->external_players);
  }
}

// With no slot to stop, the command neither fails nor creates "main" just to stop it; the page
// still gets its event.
TEST_F(PlaybackCommandsTest, StopWithoutAnySlotStillAnnounces) {
  auto stopped = run_async(commands::stop_stream(state_, manager_, &events_, std::string("foo")));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(events_.names(), Strings{"stream-stopped"});
  EXPECT_FALSE(has_slot("main"));
}

TEST_F(PlaybackCommandsTest, InstalledPlayersAreFourRowsInAFixedOrder) {
  vantorel::test::TempDir dir;
  const auto install = dir / "install";
  std::filesystem::create_directories(install);
  const auto search = vantorel::test::search_in({install}, (dir / "nothing").string());
  // On failure this returns an empty document after noting the error, so the comparisons that
  // follow fail normally instead of reading a missing result.
  auto rows = [&] {
    auto result = run_async(commands::detect_installed_players(state_, search));
    EXPECT_TRUE(result);
    return result ? *result : Json();
  };
  // The custom delimiter x is needed because the text contains a closing parenthesis followed by a
  // quote, in "(libmpv)", which would end a plain raw string early.
  const std::string internal_row = R"x({"name":"Internal Native Player (libmpv)","path":null,"available":true})x";
  EXPECT_EQ(rows().dump(), "[" + internal_row +
                               R"(,{"name":"VLC Media Player","path":null,"available":false},)"
                               R"({"name":"MPV Player","path":null,"available":false},)"
                               R"({"name":"Streamlink","path":null,"available":false}])");

  vantorel::test::make_executable(install / "vlc");
  const auto not_mpv = dir / "not-mpv.txt";
  vantorel::test::write_file(not_mpv, "text");
  // Each setting tests a different rule: a configured VLC path that does not exist falls back to
  // the search, a configured mpv path is taken as soon as the file exists, and the general player
  // path does not influence any row.
  set_config([&](config::AppConfig& c) {
    c.vlc_path = (dir / "missing-vlc").string();  // missing: the install folder's
    c.mpv_path = not_mpv.string();                // any existing file is shown as is
    c.player_path = (install / "vlc").string();   // plays no part
  });
  const Json found = rows();
  // Sizes are checked before indexing. The rows keep their places whether or not a program was
  // found, so index 1 is VLC, 2 is MPV and 3 is Streamlink.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[1]["path"], (install / "vlc").string());
  EXPECT_EQ(found[1]["available"], true);
  EXPECT_EQ(found[2]["path"], not_mpv.string());
  EXPECT_EQ(found[3]["available"], false);
}

// ---- loads into a slot -------------------------------------------------------------

TEST_F(PlaybackCommandsTest, LoadStreamQueuesTheNormalisedUrlAndTheHeaderFields) {
  // The queue is registered as "squad-0" while the load names " squad-0 ", so the command has to
  // trim the slot's name to reach it.
  auto channel = running_slot("squad-0");
  auto loaded = run_async(commands::mpv_load_stream(runtime_, manager_, server_.origin() + "/live/index.m3u8",
                                                    mpv::PageHeaders{{"User-Agent", "UA/9"}, {"X-K", "v,w"}},
                                                    std::string(" squad-0 ")));
  ASSERT_TRUE(loaded) << loaded.error().display_text();
  EXPECT_EQ(*loaded, nullptr);
  // User-Agent is taken out of the list and sent as a field of its own, and the comma in "v,w"
  // becomes a space. The two defaults follow, since the page gave neither of them.
  const auto got = drain(*channel);
  ASSERT_EQ(got.size(), 1u);
  // std::get throws if the queued command is of another kind, so this line also checks that the
  // load was queued as a live one.
  const auto& live = std::get<mpv::slot_command::LoadLive>(got[0]);
  EXPECT_EQ(live.url, server_.origin() + "/live/index.m3u8");
  EXPECT_EQ(live.user_agent, "UA/9");
  EXPECT_EQ(live.header_fields, "X-K: v w,Referer: https://kick.com/,Origin: https://kick.com");
}

TEST_F(PlaybackCommandsTest, LoadStreamChecksTheUrlThenTheHeadersBeforeAnySlotExists) {
  struct Case {
    std::string url;
    std::optional<mpv::PageHeaders> headers;
    std::string error;
  };
  // The first row is wrong in both ways and must report the address, which proves that the URL is
  // checked before the headers. The last row has an acceptable address, so the header error shows.
  const Case cases[] = {
      {"http://10.0.0.5/live.m3u8", mpv::PageHeaders{{"Bad Name", "v"}},
       std::string(kInvalid) + "Yerel veya özel ağ adreslerine akış isteği yapılamaz"},
      {"not a url", std::nullopt, std::string(kInvalid) + "Akış adresi geçersiz bir URL"},
      {server_.origin() + "/x.m3u8", mpv::PageHeaders{{"Bad Name", "v"}},
       std::string(kInvalid) + "Geçersiz HTTP başlık adı: Bad Name"},
  };
  for (const Case& c : cases) {
    auto loaded = run_async(commands::mpv_load_stream(runtime_, manager_, c.url, c.headers, std::nullopt));
    ASSERT_FALSE(loaded) << c.url;
    EXPECT_EQ(loaded.error().display_text(), c.error);
  }
  // No slot was named, so the loads were meant for "main". That it does not exist shows the checks
  // come before the slot is created.
  EXPECT_FALSE(has_slot("main"));
}

TEST_F(PlaybackCommandsTest, LoadStreamWithoutLibmpvGivesTheLoadersError) {
  // libmpv cannot be found: the slot exists (with its surface) but gets no thread.
  mpv::LibmpvSearch nowhere;
  // With no folders to look in and a file name that does not exist, the library cannot be loaded
  // on a machine that has a real libmpv either.
  nowhere.system_dirs = {};
  nowhere.file_name = "libmpv-missing.so.9";
  manager_->set_libmpv_search(nowhere);
  auto loaded = run_async(commands::mpv_load_stream(runtime_, manager_, server_.origin() + "/x.m3u8", std::nullopt,
                                                    std::nullopt));
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().display_text().starts_with("Oynatıcı bulunamadı: ")) << loaded.error().display_text();
}

TEST_F(PlaybackCommandsTest, AStopWhileTheLoadStartsTheSlotIsNotUndoneByTheLoad) {
  vantorel::test::FakeMpv fake;
  mpv::LibmpvSearch search;
  search.system_dirs = {vantorel::test::FakeMpv::dir()};
  manager_->set_libmpv_search(search);
  // Creates the slot with its surface first, so that the load itself only has to start the thread
  // and hand over the instance, which is the moment the hook waits for.
  ASSERT_TRUE(manager_->slot_window("squad-1"));
  // The page sent the load, then left: the stop is handled while the load is
  // still handing the new thread's instance to the slot's surface.
  surfaces_.before_next_hand_over = [this] { (void)manager_->stop_slot("squad-1"); };
  auto loaded = run_async(commands::mpv_load_stream(runtime_, manager_, server_.origin() + "/live/index.m3u8",
                                                    std::nullopt, std::string("squad-1")));
  ASSERT_TRUE(loaded) << loaded.error().display_text();
  // A load dropped because of a stop is reported as a success with null; the page asked for the
  // stop, so this is not an error.
  EXPECT_EQ(*loaded, nullptr);
  // The thread takes its messages in order and ends with the stop's last
  // one: a load queued before it would have been handled.
  const auto calls = [&fake] { return fake.state().calls_copy(); };
  // Compares whole calls. The loop below uses prefixes instead, because those calls carry an
  // argument.
  const auto has = [](const Strings& c, std::string_view call) { return std::find(c.begin(), c.end(), call) != c.end(); };
  EXPECT_TRUE(vantorel::test::settle([&] { return has(calls(), "command quit"); }));
  // The list is copied only after "command quit" was seen. By then the thread has handled
  // everything queued before it, so a missing loadfile means that none was ever sent.
  auto c = calls();
  EXPECT_TRUE(has(c, "command stop"));
  for (const auto& call : c) {
    EXPECT_FALSE(call.starts_with("property user-agent=") || call.starts_with("command loadfile")) << call;
  }
  // The renderer was made before the thread could be seen; the stop then
  // took the thread as any stop does: the surface let go of the renderer
  // before the instance went.
  EXPECT_TRUE(vantorel::test::settle([&] { return has(calls(), "terminate_destroy"); }));
  EXPECT_TRUE(surfaces_.renderers.empty());
  // Shutting down after the stop must find nothing more to do for this slot: the renderer list
  // stays empty.
  mpv::shutdown_player_slots(*manager_);
  EXPECT_TRUE(surfaces_.renderers.empty());
  EXPECT_TRUE(has(calls(), "terminate_destroy"));
}

// However the new instance's renderer fails to reach the slot's surface (the
// hand-over refused, the surface host gone, the surface removed meanwhile,
// the surface unable to draw), the load fails with the reason and the instance is ended unplayed.
TEST_F(PlaybackCommandsTest, ALoadWhoseVideoCannotReachTheSurfaceFailsAndLeavesNoInstancePlaying) {
  vantorel::test::FakeMpv fake;
  mpv::LibmpvSearch search;
  search.system_dirs = {vantorel::test::FakeMpv::dir()};
  manager_->set_libmpv_search(search);
  const auto calls = [&fake] { return fake.state().calls_copy(); };
  // Counts by prefix, so that calls with arguments such as "command loadfile ..." are found
  // whatever follows.
  const auto count = [](const Strings& c, std::string_view prefix) {
    return std::count_if(c.begin(), c.end(), [prefix](const std::string& call) { return call.starts_with(prefix); });
  };
  // "main" is passed as no slot at all, so that row also covers the default slot.
  const auto load = [&](const std::string& slot) {
    return run_async(commands::mpv_load_stream(runtime_, manager_, server_.origin() + "/live/index.m3u8", std::nullopt,
                                               slot == "main" ? std::nullopt : std::optional<std::string>(slot)));
  };
  // The four ways in which the hand-over to the surface goes wrong; each is set up in the switch
  // below.
  enum class Fault { Refused, NoHost, SurfaceRemoved, CannotDraw };
  struct Case {
    const char* slot;
    Fault fault;
    const char* reason;
  };
  // Each row uses a slot of its own. The reason is the tail of the expected message, after the
  // common text that the video could not be attached.
  const Case cases[] = {
      {"main", Fault::Refused, "Ana UI iş parçacığı çağrısı başarısız: kapanıyor"},
      {"squad-1", Fault::NoHost, "ana pencere bağlı değil"},
      {"squad-2", Fault::SurfaceRemoved, "slotun video yüzeyi yok"},
      {"squad-3", Fault::CannotDraw, "Video yüzeyi için GL bağlamı oluşturulamadı: no GLX"},
  };
  // The fake's call list grows over the whole test and is not cleared, so the expected numbers of
  // created and destroyed instances are running totals.
  int made = 0;
  int ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    // The surface is created before the fault is switched on, so it is the load that fails and not
    // the creation of the slot.
    auto host = manager_->slot_window(c.slot);
    ASSERT_TRUE(host);
    switch (c.fault) {
      case Fault::Refused:
        surfaces_.refuse_hand_overs = true;
        break;
      case Fault::NoHost:
        // Takes the surface host away in the middle of the load, after the slot and its surface
        // already exist.
        surfaces_.before_next_hand_over = [this] { manager_->surfaces.store(nullptr); };
        break;
      case Fault::SurfaceRemoved:
        // The id is copied into the hook, because `host` is local to this pass of the loop and the
        // hook is run from within the load.
        surfaces_.before_next_hand_over = [this, id = *host] { surfaces_.destroy_surface(id); };
        break;
      case Fault::CannotDraw:
        surfaces_.cannot_draw = "Video yüzeyi için GL bağlamı oluşturulamadı: no GLX";
        break;
    }
    auto refused = load(c.slot);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display_text(),
              std::string("Bilinmeyen sistem hatası: mpv görüntüsü video yüzeyine bağlanamadı: ") + c.reason);
    EXPECT_TRUE(surfaces_.renderers.empty());
    // The instance was made, was given nothing to play, and is gone again.
    const auto after = calls();
    // Each row adds exactly one creation and one destruction, so after the fourth row both totals
    // stand at 4. Equal totals mean that no instance was left over.
    EXPECT_EQ(count(after, "create"), ++made);
    EXPECT_EQ(count(after, "terminate_destroy"), ++ended);
    EXPECT_EQ(count(after, "command loadfile"), 0);
    {
      std::lock_guard lock(manager_->slots_mutex);
      // The slot itself remains, but without a worker, so a later load starts a new thread instead
      // of queueing to one that is gone.
      EXPECT_FALSE(manager_->slots.at(c.slot).worker.has_value());
    }
    // Puts everything back, so that the next row meets only its own fault.
    surfaces_.refuse_hand_overs = false;
    surfaces_.cannot_draw.reset();
    manager_->surfaces.store(&surfaces_);
  }

  // A slot whose surface is still there starts afresh with the next load, draws and plays.
  auto host = manager_->slot_window("main");
  ASSERT_TRUE(host);
  auto loaded = load("main");
  ASSERT_TRUE(loaded) << loaded.error().display_text();
  EXPECT_TRUE(surfaces_.renderers.contains(*host));
  EXPECT_TRUE(vantorel::test::settle([&] { return count(calls(), "command loadfile") == 1; }));
  const auto c = calls();
  // One more instance was made and none destroyed, giving 5 creations against 4 destructions: the
  // new instance is alive and playing.
  EXPECT_EQ(count(c, "create"), made + 1);
  EXPECT_EQ(count(c, "terminate_destroy"), ended);
  // The fake is local to the test and is gone before the fixture's destructor runs, so the slot's
  // thread has to be ended here.
  mpv::shutdown_player_slots(*manager_);
}

// A slot that no longer plays keeps no libmpv instance and no thread: its
// renderer leaves the surface, the thread stops (the page's blank record),
// destroys the instance and ends; the next load starts a new instance.
TEST_F(PlaybackCommandsTest, AStoppedSlotReleasesItsInstanceAndItsThread) {
  vantorel::test::FakeMpv fake;
  mpv::LibmpvSearch search;
  search.system_dirs = {vantorel::test::FakeMpv::dir()};
  manager_->set_libmpv_search(search);
  const auto calls = [&fake] { return fake.state().calls_copy(); };
  const auto count = [](const Strings& c, std::string_view prefix) {
    return std::count_if(c.begin(), c.end(), [prefix](const std::string& call) { return call.starts_with(prefix); });
  };
  // Looks at the names of the process's threads, which shows whether the slot's thread really
  // ended and was not merely removed from the slot.
  const auto threads_named = [](std::string_view name) {
    const Strings names = thread_names();
    return std::count(names.begin(), names.end(), name);
  };
  // `stop` is the way the slot is stopped, either alone or together with all the others.
  struct Case {
    const char* slot;
    std::function<void(mpv::MpvPlayerManager&)> stop;
  };
  const Case cases[] = {
      {"main", [](mpv::MpvPlayerManager& m) { ASSERT_TRUE(m.stop_slot("main")); }},
      {"squad-2", [](mpv::MpvPlayerManager& m) { m.stop_all_slots(); }},
      {"main", [](mpv::MpvPlayerManager& m) { ASSERT_TRUE(m.stop_slot("main")); }},  // again, after a restart
  };
  // Counts the loads so far. Each stop destroys the instance, so every load needs a new one, and
  // the totals of created and destroyed instances must both equal this number after each row.
  long loads = 0;
  for (const Case& c : cases) {
    const std::string thread = mpv::slot_thread_name(c.slot);
    auto host = manager_->slot_window(c.slot);
    ASSERT_TRUE(host);
    auto loaded = run_async(commands::mpv_load_stream(runtime_, manager_, server_.origin() + "/live/index.m3u8",
                                                      std::nullopt, std::string(c.slot)));
    ASSERT_TRUE(loaded) << loaded.error().display_text();
    ++loads;
    // The command returns once the load is queued and the slot's thread carries it out later, so
    // the test waits for it before it stops the slot.
    ASSERT_TRUE(vantorel::test::settle([&] { return count(calls(), "command loadfile") == loads; })) << c.slot;
    EXPECT_TRUE(surfaces_.renderers.contains(*host));
    EXPECT_EQ(threads_named(thread), 1) << c.slot;

    c.stop(*manager_);
    // The renderer goes once the slot's playback has stopped, off the main thread's wait.
    EXPECT_TRUE(vantorel::test::settle([&] { return !surfaces_.renderers.contains(*host); })) << c.slot;
    // Waiting for the thread to disappear comes before the calls are copied, so the destruction is
    // already in the list when it is counted.
    ASSERT_TRUE(vantorel::test::settle([&] { return threads_named(thread) == 0; })) << c.slot << ": its thread lives on";
    const auto after = calls();
    EXPECT_EQ(count(after, "create"), loads) << c.slot;
    EXPECT_EQ(count(after, "terminate_destroy"), loads) << c.slot << ": the instance was not destroyed";
    // Stopped before it was destroyed.
    const auto last_stop = std::find(after.rbegin(), after.rend(), "command stop");
    // Both searches run backwards, so a smaller distance means a later call. With "command stop"
    // followed at the very end by "terminate_destroy" the distances are 1 and 0, and 0 < 1 holds.
    const auto last_destroy = std::find(after.rbegin(), after.rend(), "terminate_destroy");
    EXPECT_LT(last_destroy - after.rbegin(), last_stop - after.rbegin()) << c.slot;
  }
  mpv::shutdown_player_slots(*manager_);
}

// A ticket is taken before slow work begins and shown again when the load is ready. If the slot
// was stopped in between, alone or with all others, the load is dropped; a stop of another slot
// does not matter.
TEST_F(PlaybackCommandsTest, AStopTicketCountsTheSlotsOwnStopsAndStopsOfAll) {
  auto first = running_slot("squad-0");
  auto second = running_slot("squad-1");
  using Outcome = mpv::MpvPlayerManager::QueueOutcome;
  // Builds a fresh command for each attempt. The contents are irrelevant here, as only the kind of
  // command is compared at the end.
  const auto load = [] { return mpv::SlotCommand{mpv::slot_command::LoadLive{"u", std::nullopt, ""}}; };

  auto ticket = manager_->stop_ticket("squad-0");
  ASSERT_TRUE(manager_->stop_slot("squad-1"));  // another slot's stop
  EXPECT_EQ(manager_->queue_unless_stopped("squad-0", ticket, load()), Outcome::Queued);
  ASSERT_TRUE(manager_->stop_slot("squad-0"));
  // The stop also took the thread out of the slot, yet the answer is DroppedForStop and not
  // NoThread: an outdated ticket is decisive before the missing thread is.
  EXPECT_EQ(manager_->queue_unless_stopped("squad-0", ticket, load()), Outcome::DroppedForStop);

  // A stop took squad-1's thread out of its slot; a new one runs there now.
  auto third = running_slot("squad-1");
  ticket = manager_->stop_ticket("squad-1");
  manager_->stop_all_slots();
  EXPECT_EQ(manager_->queue_unless_stopped("squad-1", ticket, load()), Outcome::DroppedForStop);
  // This ticket is newer than the stop, so nothing is dropped for it. What remains is that the
  // slot has no thread, and the caller learns that it must start one.
  EXPECT_EQ(manager_->queue_unless_stopped("squad-1", manager_->stop_ticket("squad-1"), load()), Outcome::NoThread);
  auto fourth = running_slot("squad-1");
  EXPECT_EQ(manager_->queue_unless_stopped("squad-1", manager_->stop_ticket("squad-1"), load()), Outcome::Queued);
  // "main" was never created in this test. Asking for its ticket works all the same, and the load
  // finds no thread.
  EXPECT_EQ(manager_->queue_unless_stopped("main", manager_->stop_ticket("main"), load()), Outcome::NoThread);

  // What each thread got, in order: a load only where no stop came after its
  // ticket; a stop ends the thread it reaches.
  // (A stop's end is sent once the stop is done or its time is up, from the
  // thread that waits for it: read until as many as expected came.)
  const auto kinds = [](mpv::SlotCommandChannel& channel, std::size_t expected) {
    // Collects across several drains, because the end command may arrive later than the stop. If
    // too few ever come, the short list is returned and the comparison fails showing what did
    // arrive.
    std::vector<std::size_t> out;
    (void)vantorel::test::settle([&] {
      for (const auto& command : drain(channel)) out.push_back(command.index());
      return out.size() >= expected;
    });
    return out;
  };
  // The commands' places in the variant, found by their types.
  const auto index_of = [](auto command) { return mpv::SlotCommand(std::move(command)).index(); };
  // Taken from the variant itself rather than written as numbers, so reordering its alternatives
  // does not break the expectations.
  const std::size_t kLoad = index_of(mpv::slot_command::LoadLive{});
  const std::size_t kStop = index_of(mpv::slot_command::Stop{});
  const std::size_t kShutdown = index_of(mpv::slot_command::Shutdown{});
  // The first queue got the load whose ticket was still good, then its own stop. The load with the
  // outdated ticket is missing, and so is the later stop of all slots, since this thread was
  // already out of its slot.
  EXPECT_EQ(kinds(*first, 3), (std::vector<std::size_t>{kLoad, kStop, kShutdown}));
  EXPECT_EQ(kinds(*second, 2), (std::vector<std::size_t>{kStop, kShutdown}));
  EXPECT_EQ(kinds(*third, 2), (std::vector<std::size_t>{kStop, kShutdown}));
  // The fourth queue was put in place after the stop of all slots, so it holds just the load with
  // the newest ticket.
  EXPECT_EQ(kinds(*fourth, 1), (std::vector<std::size_t>{kLoad}));
}

TEST_F(PlaybackCommandsTest, AStopWhileARecordingIsLookedUpDropsItsLoad) {
  auto channel = running_slot("main");
  // The fake server keeps the answer about the recordings back until this flag is set, which gives
  // the test a moment inside the lookup.
  auto held = std::make_shared<std::atomic<bool>>(false);
  FakeAnswer videos = FakeAnswer::json(fmt::format(R"([{{"is_live":true,"source":"{}/vod/720.m3u8"}}])", server_.origin()));
  videos.held_until_released = held;
  server_.answer("/api/v2/channels/foo/videos", videos);
  server_.answer("/vod/720.m3u8", FakeAnswer::json("#EXTM3U\n"));
  // The command runs on a thread of its own because run_async would otherwise block the test until
  // the held answer came.
  auto pending = std::async(std::launch::async, [&] {
    return run_async(commands::mpv_load_vod_dvr(runtime_, state_->kick_api, manager_, "foo", 5, std::nullopt,
                                                std::nullopt));
  });
  // One request in flight means that the command is waiting for the recordings, so the stop that
  // follows falls between the start of the lookup and the load.
  ASSERT_TRUE(vantorel::test::settle([&] { return server_.in_flight() == 1; }));
  ASSERT_TRUE(manager_->stop_slot("main"));
  held->store(true);
  auto loaded = pending.get();
  ASSERT_TRUE(loaded) << loaded.error().display_text();
  // As with a live load, being overtaken by a stop counts as success and gives null.
  EXPECT_EQ(*loaded, nullptr);
  // The stop reached the thread and ended it; no load came after.
  const auto got = drain(*channel);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<mpv::slot_command::Stop>(got[0]));
  EXPECT_TRUE(std::holds_alternative<mpv::slot_command::Shutdown>(got[1]));
}

// Adds one recording of channel "foo" to the playback fixture. The channel's video list points to
// a master playlist on the fake server, which offers 1080.m3u8 and 720.m3u8, so a test can tell
// from the address which variant was picked.
class PastStreamCommandTest : public PlaybackCommandsTest {
 protected:
  PastStreamCommandTest() {
    server_.answer("/vod/master.m3u8",
                   FakeAnswer::json("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\n1080.m3u8\n"
                                    "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720\n720.m3u8\n"));
    // The list entry has a source but no start time, which is why the queued load carries a
    // timeline hint of 0.
    server_.answer("/api/v2/channels/foo/videos",
                   FakeAnswer::json(fmt::format(R"([{{"is_live":true,"source":"{}/vod/master.m3u8"}}])",
                                                server_.origin())));
  }
};

TEST_F(PastStreamCommandTest, QueuesTheRecordingWithAStartThatIsNeverNegative) {
  auto channel = running_slot("main");
  // Pairs of requested and queued start: a normal position passes unchanged, while a negative one
  // and NaN both become 0. NaN needs its own row because it compares false with everything and can
  // slip past a simple check for less than zero.
  const std::pair<double, double> starts[] = {{95.5, 95.5}, {-5, 0}, {std::nan(""), 0}};
  for (auto [target, sent] : starts) {
    // "@Foo" must be reduced to "foo" to find the recording, and the 720 asks for the variant of
    // that height instead of the best one.
    auto loaded =
        run_async(commands::mpv_load_vod_dvr(runtime_, state_->kick_api, manager_, "@Foo", target, 720, std::nullopt));
    ASSERT_TRUE(loaded) << loaded.error().display_text();
    const auto got = drain(*channel);
    ASSERT_EQ(got.size(), 1u);
    const auto& vod = std::get<mpv::slot_command::LoadVodDvr>(got[0]);
    EXPECT_EQ(vod.url, server_.origin() + "/vod/720.m3u8");
    EXPECT_EQ(vod.start_secs, sent);
    EXPECT_EQ(vod.timeline_hint_secs, 0.0);  // no start time known
  }
}

TEST_F(PastStreamCommandTest, ASlotThatDoesNotExistYetIsStartedAndLoaded) {
  vantorel::test::FakeMpv fake;
  mpv::LibmpvSearch search;
  search.system_dirs = {vantorel::test::FakeMpv::dir()};
  manager_->set_libmpv_search(search);
  // No height is given, so the 1080 variant is expected below, and the slot named here does not
  // exist before the call.
  auto loaded =
      run_async(commands::mpv_load_vod_dvr(runtime_, state_->kick_api, manager_, "foo", 30, std::nullopt, "squad-2"));
  ASSERT_TRUE(loaded) << loaded.error().display_text();
  EXPECT_TRUE(has_slot("squad-2"));
  EXPECT_TRUE(vantorel::test::settle([&] {
    for (const auto& call : fake.state().calls_copy()) {
      // The whole call is compared: the address resolved from the master playlist, and "replace",
      // so the recording takes the place of whatever the slot was playing.
      if (call == "command loadfile " + server_.origin() + "/vod/1080.m3u8 replace") return true;
    }
    return false;
  }));
  // Ends the started thread while the local fake libmpv still exists.
  mpv::shutdown_player_slots(*manager_);
}

TEST_F(PastStreamCommandTest, NoRecordingFailsBeforeAnySlotIsTouched) {
  // The channel answers, but with an empty list. This is different from a channel that cannot be
  // found and has its own message.
  server_.answer("/api/v2/channels/quiet/videos", FakeAnswer::json("[]"));
  auto loaded =
      run_async(commands::mpv_load_vod_dvr(runtime_, state_->kick_api, manager_, "quiet", 0, std::nullopt, std::nullopt));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display_text(),
            "Yayın akışına erişilemedi: " + std::string(kick::kNoRecordingText));
  // The recording is looked up before the slot is created, so a failed lookup leaves no empty slot
  // behind.
  EXPECT_FALSE(has_slot("main"));
}

}  // namespace

}  // namespace playback_commands_test
