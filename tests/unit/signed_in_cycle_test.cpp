// The signed-in polling cycle and the follow-list sync against the fake Kick
// web API through the real curl program: the follow list drives the cards,
// the favourites follow it only when the whole list was read, and a sync
// merges a follow list into the channel state without a cycle.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "services/config/config_file.hpp"
#include "services/polling/follow_sync.hpp"
#include "services/polling/polling.hpp"
#include "services/polling/startup_cache.hpp"
#include "support/fake_kick_api.hpp"
#include "support/recording_sink.hpp"
#include "support/run_async.hpp"
#include "support/test_support.hpp"

namespace signed_in_cycle_test {

namespace {

namespace config = vantorel::services::config;
namespace kick = vantorel::services::kick_api;
namespace polling = vantorel::services::polling;
using config::ChannelCard;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using vantorel::test::RecordedRequest;
using vantorel::test::RecordingEventSink;
using vantorel::test::TempDir;

constexpr std::string_view kFollowedPath = "/api/v2/channels/followed";

std::string slug(std::size_t index) { return "ch" + std::to_string(index); }

std::vector<std::string> slugs(std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(slug(i));
  return out;
}

std::vector<std::string> names_of(const std::vector<ChannelCard>& cards) {
  std::vector<std::string> out;
  for (const ChannelCard& card : cards) out.push_back(card.channel_name);
  return out;
}

std::vector<std::string> names_of(const nlohmann::ordered_json& payload) {
  std::vector<std::string> out;
  for (const auto& card : payload) out.push_back(card.at("channel_name").get<std::string>());
  return out;
}

std::optional<std::size_t> cursor_of(const RecordedRequest& request) {
  const std::string prefix = std::string(kFollowedPath) + "?cursor=";
  if (!request.target.starts_with(prefix)) return std::nullopt;
  return std::stoull(request.target.substr(prefix.size()));
}

// A follow list of `size` channels ch0, ch1, ... in pages of five; every
// channel is live except `offline`. Page `failing` (if any) answers 500.
FakeAnswer follow_page(std::size_t cursor, std::size_t size, std::optional<std::size_t> offline,
                       std::optional<std::size_t> failing) {
  if (failing && cursor == *failing) {
    FakeAnswer answer;
    answer.status = 500;
    answer.body = "<html>oops</html>";
    answer.content_type = "text/html";
    return answer;
  }
  std::string body = R"({"channels":[)";
  for (std::size_t i = cursor; i < size && i < cursor + 5; ++i) {
    const bool live = !offline || i != *offline;
    body += fmt::format(R"({}{{"channel_slug":"{}","is_live":{},"session_title":"T{}","viewer_count":{}}})",
                        i == cursor ? "" : ",", slug(i), live ? "true" : "false", i, 100 - i);
  }
  body += "]";
  if (cursor + 5 < size) body += fmt::format(R"(,"nextCursor":{})", cursor + 5);
  return FakeAnswer::json(body + "}");
}

ChannelCard card(std::string name) {
  ChannelCard c;
  c.channel_name = std::move(name);
  return c;
}

class SignedInCycle : public ::testing::Test {
 protected:
  SignedInCycle() {
    {
      auto cfg = shared_config->write_blocking();
      cfg->kick_token = "tok-1";
      cfg->kick_xsrf = "xsrf-1";
      cfg->custom_sound_path.clear();
      cfg->notifications_enabled = false;
    }
    auto http = kick::build_shared_http_client();
    EXPECT_TRUE(http.has_value());
    if (http) api->client = std::move(*http);
    api->env = server.shared_environment();
    api->clock = &clock;
    service = polling::load_startup_cache(&shell, api, shared_config, paths, clock);
  }

  void serve_follow_list(std::size_t size, std::optional<std::size_t> offline = std::nullopt,
                         std::optional<std::size_t> failing = std::nullopt) {
    server.answer_others([=](const RecordedRequest& request) {
      if (const auto cursor = cursor_of(request)) return follow_page(*cursor, size, offline, failing);
      return FakeAnswer::json(R"({"message":"Not Found"})", 404);
    });
  }

  void set_config(const std::vector<std::string>& favorites, const std::map<std::string, std::string>& groups) {
    auto cfg = shared_config->write_blocking();
    cfg->favorites = favorites;
    cfg->channel_groups = groups;
  }
  config::AppConfig live_config() { return *shared_config->read_blocking(); }

  std::vector<ChannelCard> cycle() { return vantorel::test::run_async(polling::poll_channels_once(service), 2); }

  bool refreshed() { return service.last_full_refresh->read_blocking()->has_value(); }

  FakeKickApi server;
  TempDir dir;
  vantorel::core::FakeClock clock;
  RecordingEventSink shell;
  std::shared_ptr<const config::ConfigPaths> paths =
      std::make_shared<const config::ConfigPaths>(config::ConfigPaths::in_dir(dir.path()));
  std::shared_ptr<vantorel::core::AsyncRwLock<config::AppConfig>> shared_config =
      std::make_shared<vantorel::core::AsyncRwLock<config::AppConfig>>();
  std::shared_ptr<kick::KickApiClient> api = std::make_shared<kick::KickApiClient>();
  polling::PollingService service;
};

TEST_F(SignedInCycle, TwentyThreeFollowedChannelsOverSeveralPagesDriveCardsAndFavourites) {
  // ch19 is offline, so the head of the list stops after 20 channels and the
  // last three come from the remaining pages.
  serve_follow_list(23, 19);
  set_config({"old", "ch3"}, {{" @ch1", "Arkada\xC5\x9Flar"}, {"ch2", "Oyun"}, {"old", "Eski"}});
  {
    ChannelCard known = card("ch5");
    known.verified = true;
    known.chatroom_id = 77;
    known.avatar_url = "https://files.example/ch5.png";
    (*service.channel_map->write_blocking())["ch5"] = known;
    *service.card_list->write_blocking() = {card("ch21"), card("old"), known};
  }

  const std::vector<ChannelCard> cards = cycle();

  EXPECT_EQ(names_of(cards), slugs(0, 23));
  EXPECT_EQ(cards[2].group_name, std::optional<std::string>("Oyun"));
  EXPECT_EQ(cards[1].group_name, std::nullopt);  // looked up as spelled by the list, not normalised
  EXPECT_TRUE(cards[5].verified);
  EXPECT_EQ(cards[5].chatroom_id, std::optional<std::int64_t>(77));
  EXPECT_EQ(cards[5].avatar_url, "https://files.example/ch5.png");
  EXPECT_FALSE(cards[19].is_live);
  EXPECT_TRUE(cards[22].is_live);
  EXPECT_EQ(cards[22].title, "T22");

  // Early list: the head, then the old cards of channels not in it; then the final list.
  EXPECT_EQ(shell.names(), (std::vector<std::string>{"channels:live-ready", "channels-updated", "channels-updated",
                                                      "channels:health"}));
  std::vector<std::string> early = slugs(0, 20);
  early.push_back("ch21");
  early.push_back("old");
  const auto events = shell.events();
  EXPECT_EQ(names_of(events[0].payload), early);
  EXPECT_EQ(events[1].payload, events[0].payload);
  EXPECT_EQ(names_of(events[2].payload), slugs(0, 23));
  EXPECT_EQ(events[0].payload[21].at("group_name"), "Eski");

  // Favourites follow the list; the group of an unfollowed channel goes, a
  // group under a loose spelling of a followed name stays; config.json saved.
  const config::AppConfig after = live_config();
  EXPECT_EQ(after.favorites, slugs(0, 23));
  EXPECT_EQ(after.channel_groups,
            (std::map<std::string, std::string>{{" @ch1", "Arkada\xC5\x9Flar"}, {"ch2", "Oyun"}}));
  const config::AppConfig saved = config::load_config(paths->config_path, clock);
  EXPECT_EQ(saved.favorites, after.favorites);
  EXPECT_EQ(saved.channel_groups, after.channel_groups);

  EXPECT_EQ(config::read_channel_cache(paths->followed_cache_path), cards);
  EXPECT_EQ(*service.card_list->read_blocking(), cards);
  EXPECT_EQ(service.channel_map->read_blocking()->size(), 23u);
  EXPECT_FALSE(std::filesystem::exists(paths->cache_path));
  EXPECT_TRUE(refreshed());
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1") << request.target;
  }
}

TEST_F(SignedInCycle, AFailingPageKeepsFavouritesAndGroups) {
  // The head ends at ch19; the next page never comes, so ch20 to ch22 are unknown.
  serve_follow_list(23, 19, 20);
  const std::map<std::string, std::string> groups{{"ch21", "M\xC3\xBCzik"}, {"gone", "Eski"}};
  set_config({"ch22", "ch0"}, groups);  // differs from the fetched names in length and order

  const std::vector<ChannelCard> cards = cycle();

  EXPECT_EQ(names_of(cards), slugs(0, 20));
  const config::AppConfig after = live_config();
  EXPECT_EQ(after.favorites, (std::vector<std::string>{"ch22", "ch0"}));
  EXPECT_EQ(after.channel_groups, groups);
  EXPECT_FALSE(std::filesystem::exists(paths->config_path));
  // The list shows what was fetched.
  EXPECT_EQ(config::read_channel_cache(paths->followed_cache_path), cards);
  EXPECT_EQ(*service.card_list->read_blocking(), cards);
  EXPECT_TRUE(refreshed());
}

TEST_F(SignedInCycle, FavouritesAreSavedOnlyWhenTheyDiffer) {
  struct Case {
    std::vector<std::string> favorites;
    bool saved;
  };
  const std::vector<Case> cases{
      {{"ch0", "ch1", "ch2"}, false},
      {{"ch2", "ch0", "ch1"}, true},
      {{"ch0", "ch1"}, true},
      {{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.favorites, ",")));
    std::filesystem::remove(paths->config_path);
    *service.last_full_refresh->write_blocking() = std::nullopt;
    serve_follow_list(3);
    set_config(c.favorites, {{"gone", "x"}});

    const std::vector<ChannelCard> cards = cycle();

    EXPECT_EQ(names_of(cards), slugs(0, 3));
    EXPECT_EQ(live_config().favorites, slugs(0, 3));
    EXPECT_EQ(std::filesystem::exists(paths->config_path), c.saved);
    EXPECT_EQ(live_config().channel_groups.empty(), c.saved);  // pruned only with a change
  }
}

TEST_F(SignedInCycle, UnreadableFollowListSendsTheStoredListAgain) {
  server.answer_others([](const RecordedRequest&) { return FakeAnswer::json(R"({"message":"down"})", 503); });
  set_config({"a"}, {{"A", "Grup"}});
  ChannelCard stored = card(" @A");
  stored.group_name = "eski";
  *service.card_list->write_blocking() = {stored};
  vantorel::test::CapturingSink sink;

  const std::vector<ChannelCard> cards = cycle();

  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].channel_name, " @A");  // the group comes from the normalised name; the name stays
  EXPECT_EQ(cards[0].group_name, std::optional<std::string>("Grup"));
  EXPECT_EQ(shell.names(), (std::vector<std::string>{"channels:live-ready", "channels-updated", "channels:health"}));
  EXPECT_EQ(live_config().favorites, (std::vector<std::string>{"a"}));
  EXPECT_EQ(service.card_list->read_blocking()->front().group_name, std::optional<std::string>("eski"));
  EXPECT_FALSE(std::filesystem::exists(paths->followed_cache_path));
  EXPECT_TRUE(refreshed());
  const std::string prefix = "Takip edilen kanallar toplu al\xC4\xB1namad\xC4\xB1: ";
  std::size_t warnings = 0;
  for (const auto& line : sink.lines()) {
    if (line.target != "vantorel_lib::services::polling") continue;
    ++warnings;
    EXPECT_EQ(line.level, vantorel::core::log::Level::Warn);
    EXPECT_TRUE(line.message.starts_with(prefix) && line.message.size() > prefix.size()) << line.message;
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_F(SignedInCycle, AnUnreadableFollowListShowsStoredCardsOnlyWhileTheirAnswersStand) {
  using namespace std::chrono;
  clock.set(sys_days{2026y / December / 16} + 12h);
  server.answer_others([](const RecordedRequest&) { return FakeAnswer::json(R"({"message":"down"})", 503); });
  set_config({"ch0", "ch1"}, {});
  ChannelCard recent = card("ch0");
  recent.is_live = true;
  recent.viewers = 9;
  recent.checked_at = "2026-12-16T11:58:00+00:00";
  ChannelCard old = recent;
  old.channel_name = "ch1";
  old.checked_at = "2026-12-16T11:54:59+00:00";  // five minutes and a second before
  *service.card_list->write_blocking() = {recent, old};

  std::vector<ChannelCard> cards = cycle();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_TRUE(cards[0].is_live);
  EXPECT_FALSE(cards[1].is_live);
  EXPECT_TRUE(cards[1].status_unknown);
  EXPECT_EQ(cards[1].viewers, 0);
  const auto sent = shell.events_named("channels-updated").back().payload;
  EXPECT_TRUE(sent[0].at("is_live").get<bool>());
  EXPECT_TRUE(sent[1].at("status_unknown").get<bool>());
  EXPECT_EQ(shell.events_named("channels:health").back().payload,
            nlohmann::ordered_json::parse(R"({"failed":2,"total":2,"listFailed":true})"));
  // A command's list says the same, though the stored list is left as it was.
  const auto current = vantorel::test::run_async(polling::current_channel_cards(service));
  EXPECT_TRUE(current[1].status_unknown);
  EXPECT_TRUE(current[0].is_live);

  // The next follow list answers for every channel in it.
  serve_follow_list(2);
  clock.advance(20s);
  cards = cycle();
  ASSERT_EQ(cards.size(), 2u);
  for (const ChannelCard& c : cards) {
    EXPECT_TRUE(c.is_live);
    EXPECT_FALSE(c.status_unknown);
    EXPECT_EQ(c.checked_at, std::optional<std::string>("2026-12-16T12:00:20+00:00"));
  }
  EXPECT_EQ(shell.events_named("channels:health").back().payload,
            nlohmann::ordered_json::parse(R"({"failed":0,"total":2,"listFailed":false})"));
}

// The follow list compares like the guest list: a later broadcast after an
// unreadable spell is one going-live; an entry without a start time keeps the
// one it was last known with, so it raises nothing.
TEST_F(SignedInCycle, AFollowedChannelLiveWithALaterBroadcastRaisesOneWentLiveAlert) {
  {
    auto cfg = shared_config->write_blocking();
    cfg->notifications_enabled = true;
    cfg->sound_notifications_enabled = false;
  }
  struct Step {
    bool down;                              // the follow list cannot be read
    std::optional<std::string> start_time;  // of the one live entry, ch0
    std::chrono::seconds after;             // since the previous cycle
    std::size_t alerts;                     // raised so far
  };
  using namespace std::chrono_literals;
  const std::vector<Step> steps{
      {false, "2026-12-15 19:00:00", 0s, 0},     // the baseline
      {true, std::nullopt, 13h, 0},              // a night without the list
      {false, "2026-12-16 08:00:00", 20s, 1},    // a later broadcast
      {false, std::nullopt, 20s, 1},             // without a start time: the known one stays
      {false, "2026-12-16T08:00:00Z", 20s, 1},   // the same broadcast in another form
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    server.answer_others([step](const RecordedRequest& request) {
      if (step.down || !cursor_of(request)) return FakeAnswer::json(R"({"message":"down"})", 503);
      nlohmann::json channel{{"channel_slug", "ch0"}, {"is_live", true}, {"session_title", "T"}, {"viewer_count", 5}};
      if (step.start_time) channel["start_time"] = *step.start_time;
      return FakeAnswer::json(nlohmann::json{{"channels", nlohmann::json::array({channel})}}.dump());
    });
    clock.advance(step.after);
    const std::vector<ChannelCard> cards = cycle();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].is_live, !step.down);  // after the night the stored card is shown unknown
    const auto alerts = shell.events_named("desktop-notification");
    ASSERT_EQ(alerts.size(), step.alerts);
    if (!alerts.empty()) {
      EXPECT_EQ(alerts[0].payload.at("title"), "CH0 Yay\xC4\xB1nda!");
    }
  }
}

kick::FollowedChannel entry(std::string name, bool live = false) {
  kick::FollowedChannel e;
  e.channel_name = std::move(name);
  e.is_live = live;
  if (live) e.title = "canl\xC4\xB1";
  return e;
}

TEST_F(SignedInCycle, FollowListSyncMergesWithoutACycle) {
  set_config({}, {{"b", "B grubu"}, {"e", "E grubu"}});
  ChannelCard known = card("a");
  known.verified = true;
  known.thumbnail_url = "https://files.example/a.jpg";
  {
    auto map = service.channel_map->write_blocking();
    (*map)["a"] = known;
    (*map)["x"] = card("x");
  }
  *service.card_list->write_blocking() = {card("d"), card("@b"), known, card("  "), card("d")};

  // First pages: shown at once, the old cards of other channels stay.
  const std::vector<kick::FollowedChannel> head{entry("a", true), entry(""), entry("e"), entry("a")};
  const auto first = vantorel::test::run_async(polling::sync_followed_cards(service, head, true, false));
  EXPECT_EQ(names_of(first), (std::vector<std::string>{"a", "e", "d", "@b"}));
  EXPECT_TRUE(first[0].is_live);
  EXPECT_TRUE(first[0].verified);
  EXPECT_EQ(first[0].thumbnail_url, known.thumbnail_url);
  EXPECT_EQ(first[1].group_name, std::optional<std::string>("E grubu"));
  EXPECT_EQ(first[3].group_name, std::optional<std::string>("B grubu"));
  EXPECT_EQ(*service.card_list->read_blocking(), first);
  EXPECT_EQ(service.channel_map->read_blocking()->size(), 3u);  // a, e and the untouched x
  EXPECT_FALSE(std::filesystem::exists(paths->followed_cache_path));
  EXPECT_EQ(shell.names(), (std::vector<std::string>{"channels:live-ready", "channels-updated"}));

  // The whole list: the state becomes exactly its cards.
  shell.clear();
  const std::vector<kick::FollowedChannel> full{entry("e"), entry("c"), entry("e", true)};
  const auto second = vantorel::test::run_async(polling::sync_followed_cards(service, full, false, true));
  EXPECT_EQ(names_of(second), (std::vector<std::string>{"e", "c"}));
  EXPECT_FALSE(second[0].is_live);
  EXPECT_EQ(*service.card_list->read_blocking(), second);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *service.channel_map->read_blocking()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "e"}));
  EXPECT_EQ(config::read_channel_cache(paths->followed_cache_path), second);
  EXPECT_EQ(shell.names(), (std::vector<std::string>{"channels-updated"}));

  // No request, no cycle bookkeeping, favourites untouched.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(refreshed());
  EXPECT_FALSE(service.notifications_primed->load());
  EXPECT_TRUE(live_config().favorites.empty());

  // An empty complete list empties everything.
  const auto none = vantorel::test::run_async(polling::sync_followed_cards(service, {}, false, true));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(service.channel_map->read_blocking()->empty());
  EXPECT_TRUE(service.card_list->read_blocking()->empty());
  EXPECT_EQ(vantorel::test::read_file(paths->followed_cache_path), "[]");
}

}  // namespace

}  // namespace signed_in_cycle_test
