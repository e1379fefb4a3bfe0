// The follow actions against the fake Kick web API through the real curl
// program: the follow-list sync, the follow state, follow requests and their
// decisions, applying a confirmed change, and the follow window's watcher on
// in-memory web views with its pauses recorded instead of waited.

#include "commands/kick_follow.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/kick_account.hpp"
#include "services/config/config_file.hpp"
#include "support/account_state.hpp"
#include "support/fake_kick_api.hpp"
#include "support/fake_web_views.hpp"
#include "support/recorded_pauses.hpp"
#include "support/recording_sink.hpp"
#include "support/run_async.hpp"
#include "support/test_support.hpp"

namespace kick_follow_test {

namespace {

namespace kick = vantorel::commands::kick;
namespace api = vantorel::services::kick_api;
namespace config = vantorel::services::config;
namespace polling = vantorel::services::polling;
namespace asio = boost::asio;
using config::ChannelCard;
using Json = nlohmann::ordered_json;
using vantorel::services::kick_auth::FollowState;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using vantorel::test::FakeWebViews;
using vantorel::test::RecordedRequest;
using vantorel::test::RecordingEventSink;
using vantorel::test::TempDir;
using vantorel::test::run_async;

// Opening of the display text of a general error. Expected texts below are this plus the message;
// a rejected channel name has an opening of its own and does not use it.
const std::string kGeneral = "Bilinmeyen sistem hatası: ";
constexpr std::string_view kFollowedPath = "/api/v2/channels/followed";

// Sets three fields and leaves the rest at their defaults, so a test can compare a whole card
// after filling in just what it expects to differ, such as the group and the check time.
ChannelCard card(std::string name, bool live = false, std::int64_t viewers = 0) {
  ChannelCard c;
  c.channel_name = std::move(name);
  c.is_live = live;
  c.viewers = viewers;
  return c;
}

// Keeps the list's order, so comparing the result checks sorting and position as well as
// membership.
std::vector<std::string> names_of(const std::vector<ChannelCard>& cards) {
  std::vector<std::string> out;
  for (const ChannelCard& c : cards) out.push_back(c.channel_name);
  return out;
}

// The same for the payload of a `channels-updated` event. `at` throws when an entry has no name,
// so a malformed payload fails the test instead of passing as a shorter list.
std::vector<std::string> names_of(const Json& payload) {
  std::vector<std::string> out;
  for (const auto& c : payload) out.push_back(c.at("channel_name").get<std::string>());
  return out;
}

// The answer of one follow-list page: five slugs from `cursor` on, with a next
// cursor while more follow.
FakeAnswer follow_page(const std::vector<std::string>& slugs, std::size_t cursor) {
  std::string body = R"({"channels":[)";
  // The slugs go into the body without JSON escaping, so the tests must use plain names. An empty
  // list gives `{"channels":[]}`, which is a complete answer and not a failure.
  for (std::size_t i = cursor; i < slugs.size() && i < cursor + 5; ++i)
    body += fmt::format(R"({}{{"channel_slug":"{}","is_live":false}})", i == cursor ? "" : ",", slugs[i]);
  body += "]";
  // With 8 slugs, cursor 0 gives five entries and `nextCursor` 5; cursor 5 gives the last three
  // and no cursor, as 10 < 8 is false. Exactly five slugs make one page, since 5 < 5 is false too.
  if (cursor + 5 < slugs.size()) body += fmt::format(R"(,"nextCursor":{})", cursor + 5);
  return FakeAnswer::json(body + "}");
}

// Starts each test signed in as account 7 with no favourites. This setup is made in memory and
// leaves no config file on disk, so the tests can take the existence of that file as proof that
// the action saved.
class KickFollowTest : public ::testing::Test {
 protected:
  KickFollowTest() {
    // Paths without an answer of their own get a 404, so a channel lookup that a test did not
    // prepare reads as "no such channel". Derived fixtures and some tests replace this handler.
    server.answer_others([](const RecordedRequest&) { return FakeAnswer::json(R"({"message":"Not Found"})", 404); });
    state = vantorel::test::account_state(dir.path(), server, sink);
    auto cfg = state->config->write_blocking();
    cfg->favorites.clear();
    cfg->kick_token = "tok";
    cfg->kick_user_id = 7;
    cfg->kick_user_agent = "UA/1";
  }

  // The config in memory. Compared with `saved()`, which reads the file back, it tells a change
  // that was merely applied from one that also reached the disk.
  config::AppConfig stored() const { return *state->config->read_blocking(); }
  config::AppConfig saved() const { return config::load_config(state->paths->config_path); }
  std::vector<ChannelCard> cards() const { return *state->polling->card_list->read_blocking(); }
  // The config path with its extension replaced by `tmp`. A test that needs a failing save puts a
  // directory at this place.
  std::filesystem::path tmp_path() const {
    return std::filesystem::path(state->paths->config_path).replace_extension("tmp");
  }
  // Replaces the groups along with the favourites: leaving out the second argument clears any
  // groups set before.
  void set_favorites(std::vector<std::string> favorites, std::map<std::string, std::string> groups = {}) {
    auto cfg = state->config->write_blocking();
    cfg->favorites = std::move(favorites);
    cfg->channel_groups = std::move(groups);
  }
  std::vector<RecordedRequest> requests_to(std::string_view path) const { return server.requests_to(path); }

  // Members are destroyed in reverse order, so the fixture drops its hold on `state` before the
  // folder, server and sink that the state was built with go away.
  TempDir dir;
  FakeKickApi server;
  RecordingEventSink sink;
  FakeWebViews views;
  std::shared_ptr<vantorel::app::AppState> state;
};

// ---- follow-list sync --------------------------------------------------------------------------

class FollowSyncTest : public KickFollowTest {
 protected:
  // Serves `slugs` as the follow list; pages at `failing` cursors answer 500.
  void serve(std::vector<std::string> slugs, std::set<std::size_t> failing = {}) {
    // Both lists are captured by value because the server keeps this handler after `serve` has
    // returned and its parameters are gone.
    server.answer_others([slugs, failing](const RecordedRequest& request) {
      // The cursor has to be in the request: a call to the bare path falls through to the 404
      // below, so the sync must ask for its first page by cursor as well.
      const std::string prefix = std::string(kFollowedPath) + "?cursor=";
      if (request.target.starts_with(prefix)) {
        const std::size_t cursor = std::stoull(request.target.substr(prefix.size()));
        if (failing.contains(cursor)) return FakeAnswer::json("<html>oops</html>", 500);
        return follow_page(slugs, cursor);
      }
      return FakeAnswer::json(R"({"message":"Not Found"})", 404);
    });
  }
};

// The result counts newly found channels, so an equal list gives 0. The unchanged favourites are
// not written to the config file, yet the channel list is still rebuilt and its cache written.
TEST_F(FollowSyncTest, AFollowListEqualToTheFavouritesSavesNothingAndRebuildsTwice) {
  serve({"a", "b"});
  set_favorites({"a", "b"});
  auto count = run_async(kick::kick_sync_followed(state), 2);
  ASSERT_TRUE(count.has_value()) << count.error().display_text();
  EXPECT_EQ(*count, Json(0));
  EXPECT_FALSE(std::filesystem::exists(state->paths->config_path));
  // One early event and then one `channels-updated` for each of the two rebuilds. The failed-save
  // test relies on the same order, where the second rebuild is missing.
  EXPECT_EQ(sink.names(), (std::vector<std::string>{"channels:live-ready", "channels-updated", "channels-updated"}));
  EXPECT_EQ(names_of(cards()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(std::filesystem::exists(state->paths->followed_cache_path));
}

// A complete but empty answer is believed: it removes all favourites and groups. This is the
// counterpart of the failed page further down, where missing channels must not count as
// unfollowed.
TEST_F(FollowSyncTest, AnEmptyFollowListEmptiesFavouritesAndGroups) {
  serve({});
  set_favorites({"a", "b"}, {{"a", "g"}});
  auto count = run_async(kick::kick_sync_followed(state), 2);
  ASSERT_TRUE(count.has_value()) << count.error().display_text();
  EXPECT_EQ(*count, Json(0));
  EXPECT_TRUE(saved().favorites.empty());
  EXPECT_TRUE(saved().channel_groups.empty());
  EXPECT_TRUE(cards().empty());
  EXPECT_EQ(vantorel::test::read_file(state->paths->followed_cache_path), "[]");
}

TEST_F(FollowSyncTest, CountsNewChannelsAndRewritesFavouritesAndGroups) {
  // Pages of five; "dup" is on the first and the second page.
  serve({"name", "new1", "dup", "x1", "x2", "dup", "upper", "new2"});
  // The eight slugs hold seven distinct channels. `@Name` and the address reduce to `name` and
  // `x1`, which leaves five as new. A comparison of the raw spellings would give seven.
  set_favorites({"@Name", "https://kick.com/x1/", "gone"},
                {{"@name", "g1"}, {"gone", "g2"}, {"X2", "g3"}, {"upper", "g4"}});
  auto count = run_async(kick::kick_sync_followed(state), 2);
  ASSERT_TRUE(count.has_value()) << count.error().display_text();
  // name and x1 were favourites (spelled otherwise); new1, dup, x2, upper and new2 were not.
  EXPECT_EQ(*count, Json(5));
  // The new favourites take the order of the follow list, with `dup` at its first place, and the
  // service's spelling in place of `@Name` and the address. `gone` is dropped because the list was
  // read to its end.
  const std::vector<std::string> followed = {"name", "new1", "dup", "x1", "x2", "upper", "new2"};
  EXPECT_EQ(saved().favorites, followed);
  EXPECT_EQ(stored().favorites, followed);
  // Group keys are compared in their account form and kept as they were
  // written; the group of a channel no longer followed goes.
  EXPECT_EQ(saved().channel_groups,
            (std::map<std::string, std::string>{{"@name", "g1"}, {"X2", "g3"}, {"upper", "g4"}}));
  // The first event belongs to the rebuild before the final pass, so the finished list is looked
  // for in the last one.
  const auto updated = sink.events_named("channels-updated");
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(names_of(updated.back().payload), followed);
}

TEST_F(FollowSyncTest, APageThatDidNotComeKeepsTheFavourites) {
  // Page 5 fails in the first batch and again when the rest is read.
  std::vector<std::string> slugs;
  // Twelve slugs make pages at cursors 0, 5 and 10, so the failing page lies in the middle of the
  // list.
  for (int i = 0; i < 12; ++i) slugs.push_back("c" + std::to_string(i));
  serve(slugs, {5});
  set_favorites({"c0", "old"}, {{"old", "g"}});
  auto count = run_async(kick::kick_sync_followed(state), 2);
  ASSERT_TRUE(count.has_value()) << count.error().display_text();
  // `c0` was a favourite already, and `c10` and `c11`, which lie behind the failed page, are not
  // counted either.
  EXPECT_EQ(*count, Json(4));  // c1..c4 of the pages that came
  // With a page missing, `old` may still be followed, so neither it nor its group may be removed.
  // The four new channels are counted but not added to the favourites.
  EXPECT_EQ(stored().favorites, (std::vector<std::string>{"c0", "old"}));
  EXPECT_EQ(stored().channel_groups, (std::map<std::string, std::string>{{"old", "g"}}));
  EXPECT_FALSE(std::filesystem::exists(state->paths->config_path));
}

// Covers two refusals: the service rejecting the session, and no session at all. Both must leave
// the favourites alone and send no event.
TEST_F(FollowSyncTest, RefusalsComeBackUnchangedAndNothingChanges) {
  set_favorites({"keep"});
  server.answer_others([](const RecordedRequest&) { return FakeAnswer::json(R"({"message":"Unauthenticated."})", 401); });
  auto refused = run_async(kick::kick_sync_followed(state), 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display_text(), kGeneral + "Kick oturumu sona ermi\xC5\x9F. Yeniden giri\xC5\x9F yap\xC4\xB1n.");
  EXPECT_EQ(stored().favorites, (std::vector<std::string>{"keep"}));
  EXPECT_TRUE(sink.events().empty());

  // Forgets the requests of the first half, so that the last check speaks for the signed-out call
  // alone.
  server.clear_requests();
  state->config->write_blocking()->kick_token.clear();
  auto signed_out = run_async(kick::kick_sync_followed(state), 2);
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error().display_text(),
            kGeneral + "Takip listesini senkronize etmek için Kick hesabına giriş yapın");
  // The missing sign-in is noticed locally, before anything is sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FollowSyncTest, AFailedSaveIsTheErrorAndSkipsTheFinalPass) {
  serve({"a"});
  set_favorites({"b"});
  // A directory at the path of the save's temporary file makes writing the config fail without
  // depending on file permissions.
  std::filesystem::create_directories(tmp_path());
  auto result = run_async(kick::kick_sync_followed(state), 2);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(stored().favorites, (std::vector<std::string>{"a"}));  // in memory only
  // A sync that succeeds sends `channels-updated` twice. Here the second is missing and the cache
  // file is not written, which shows that the action stopped at the failed save.
  EXPECT_EQ(sink.names(), (std::vector<std::string>{"channels:live-ready", "channels-updated"}));
  EXPECT_FALSE(std::filesystem::exists(state->paths->followed_cache_path));
}

// ---- follow state ------------------------------------------------------------------------------

TEST_F(KickFollowTest, FollowStateAnswersFromTheServiceElseFromTheFavourites) {
  // One row of input and outcome. `me` is both the answer the server gives and the statement that
  // exactly one request is expected.
  struct Case {
    const char* name;
    std::string token;
    std::string slug;
    std::vector<std::string> favorites;
    std::optional<FakeAnswer> me;  // nothing: no request expected
    bool expected;
  };
  // `is_following` is text and not a boolean, which makes the whole answer undetermined. The valid
  // `following` beside it is not used instead: the row with the other favourite expects false.
  const FakeAnswer undetermined = FakeAnswer::json(R"({"is_following":"yes","following":true})");
  // A clear answer from the service beats the favourites, as the "not following though a
  // favourite" row shows. The favourites decide when the answer is undetermined or refused, and
  // are then compared in account form. Without a token or a usable name the result is false even
  // if the favourites hold the channel.
  const std::vector<Case> cases = {
      {"signed out", "", "name", {"name"}, std::nullopt, false},
      {"empty name", "tok", " @/ ", {"name"}, std::nullopt, false},
      {"following", "tok", "name", {}, FakeAnswer::json(R"({"is_following":true})"), true},
      {"not following though a favourite", "tok", "name", {"name"}, FakeAnswer::json(R"({"following":false})"), false},
      {"undetermined, favourite spelled otherwise", "tok", " @@https://kick.com/Name/ ", {"x", "@NAME/"}, undetermined,
       true},
      {"undetermined, other favourite", "tok", "name", {"name2"}, undetermined, false},
      {"refused, favourite", "tok", "name", {"name"}, FakeAnswer::json("", 500), true},
      {"blank token counts as signed in", "  ", "name", {}, FakeAnswer::json(R"({"is_following":true})"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    {
      // Held in a block of its own so that write access to the config ends before the action,
      // which reads the same config, is run.
      auto cfg = state->config->write_blocking();
      cfg->kick_token = c.token;
      cfg->favorites = c.favorites;
    }
    // Answers stay registered from one row to the next, so rows without `me` could still get one.
    // The request counts below are what proves that they did not ask.
    if (c.me) server.answer("/api/v2/channels/name/me", *c.me);
    auto answer = run_async(kick::kick_follow_state(state, c.slug));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, Json(c.expected));
    EXPECT_EQ(requests_to("/api/v2/channels/name/me").size(), c.me ? 1u : 0u);
    // The total equals the count for the one path, so no other address was contacted, for instance
    // one built from the unreduced spelling of the slug.
    EXPECT_EQ(server.requests().size(), c.me ? 1u : 0u);
  }
}

TEST_F(KickFollowTest, FollowStateReadRetriesWithTheTokenAloneOnlyWhenCookiesWereSent) {
  // The fields are token, cookies, XSRF value and user agent, in that order. The two sets differ
  // in the cookies alone, so a different number of requests comes from them.
  const api::KickCredentials full{"tok", "session_token=tok; a=1", "xs", "UA/1"};
  const api::KickCredentials no_cookies{"tok", "", "xs", "UA/1"};
  struct Case {
    api::KickCredentials credentials;
    unsigned first;
    std::size_t requests;
    FollowState expected;
  };
  // 401, 403 and 419 are repeated when cookies were sent, since the token alone may still be
  // accepted. 429 and 500 are not repeated, and a 401 without cookies is final because the second
  // request would carry the same token.
  const std::vector<Case> cases = {
      {full, 401, 2, FollowState::Following}, {full, 403, 2, FollowState::Following},
      {full, 419, 2, FollowState::Following}, {full, 429, 1, FollowState::Undetermined},
      {full, 500, 1, FollowState::Undetermined}, {no_cookies, 401, 1, FollowState::Undetermined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    server.clear_requests();
    // The refusal carries a body that says "following". The rows expecting `Undetermined`
    // therefore also show that the body of a refused read is ignored.
    server.answer_once("/api/v2/channels/name/me", FakeAnswer::json(R"({"is_following":true})", c.first));
    server.answer("/api/v2/channels/name/me", FakeAnswer::json(R"({"is_following":true})"));
    auto read = run_async(kick::fetch_follow_state(state->kick_api->env, c.credentials, "name"));
    EXPECT_EQ(read, c.expected);
    const auto sent = requests_to("/api/v2/channels/name/me");
    ASSERT_EQ(sent.size(), c.requests);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(sent[0].header("user-agent"), "UA/1");
    // The repeat drops the cookies and the XSRF value and also changes the user agent from the
    // session's own to the built-in browser one.
    if (c.requests == 2) {
      EXPECT_EQ(sent[1].header("authorization"), "Bearer tok");
      EXPECT_FALSE(sent[1].has_header("cookie"));
      EXPECT_FALSE(sent[1].has_header("x-xsrf-token"));
      EXPECT_EQ(sent[1].header("user-agent"), api::BROWSER_USER_AGENT);
    }
  }
}

TEST_F(KickFollowTest, FollowStatePathHoldsTheEncodedSlug) {
  // Answers whatever path is asked for, so the check of the target below shows how the slug was
  // encoded and does not depend on the server finding a route.
  server.answer_others([](const RecordedRequest&) { return FakeAnswer::json(R"({"is_following":true})"); });
  EXPECT_EQ(run_async(kick::fetch_follow_state(state->kick_api->env, {"tok", "", "", ""}, "a?b#c")),
            FollowState::Following);
  ASSERT_EQ(server.requests().size(), 1u);
  // Left as they are, `?` would begin a query and `#` a fragment, and the request would ask about
  // channel `a`.
  EXPECT_EQ(server.requests()[0].target, "/api/v2/channels/a%3Fb%23c/me");
  // A dot segment names no channel: nothing is asked.
  EXPECT_EQ(run_async(kick::fetch_follow_state(state->kick_api->env, {"tok", "", "", ""}, "..")),
            FollowState::Undetermined);
  EXPECT_EQ(server.requests().size(), 1u);
}

// ---- follow requests ---------------------------------------------------------------------------

class FollowRequestTest : public KickFollowTest {
 protected:
  // What the follow action needs to run without a desktop: in-memory web views, a sleep that
  // returns at once and a `start` that stores the watcher. As the watcher is never run here, these
  // tests see just the request and the opening of the window.
  kick::FollowWatch watch() {
    kick::FollowWatch w;
    w.state = state;
    w.sink = &sink;
    w.web_views = &views;
    w.sleep = [](std::chrono::nanoseconds) -> asio::awaitable<void> { co_return; };
    // The action fills in channel, wanted state, credentials and account before it hands the
    // watcher over, so the stored copy shows what a real watcher would begin with.
    w.start = [this](kick::FollowWatch started) { watchers.push_back(std::move(started)); };
    return w;
  }
  vantorel::core::Result<Json> follow(const std::string& slug, bool follow_it) {
    return run_async(kick::kick_follow_channel(watch(), slug, follow_it), 2);
  }
  std::vector<kick::FollowWatch> watchers;
};

// Walks through the decision after a follow request: its own status first, then a re-read of the
// follow state, then the kind of refusal.
TEST_F(FollowRequestTest, TheAnswerAndARereadDecide) {
  const FakeAnswer following = FakeAnswer::json(R"({"is_following":true})");
  const FakeAnswer not_following = FakeAnswer::json(R"({"is_following":false})");
  const FakeAnswer undetermined = FakeAnswer::json(R"({"following":"?"})");
  struct Case {
    const char* name;
    bool follow;
    FakeAnswer answer;
    std::optional<FakeAnswer> me;  // nothing: not read
    std::string outcome;           // a result's JSON, or an error's display text
    bool window;
  };
  // A 2xx settles it whatever its body says. Otherwise the state is re-read, and finding the
  // wanted state counts as done. If it is not found, 403, 419 and 429 open the channel page and
  // report the opposite of what was asked, while 401 and 400 become errors.
  const std::vector<Case> cases = {
      {"2xx follows without a re-read", true, FakeAnswer::json(R"({"is_following":false})", 201), std::nullopt,
       R"({"status":"done","following":true})", false},
      {"204 unfollows", false, FakeAnswer::json("", 204), std::nullopt, R"({"status":"done","following":false})", false},
      {"500 but the re-read shows it", true, FakeAnswer::json("", 500), following,
       R"({"status":"done","following":true})", false},
      {"403 and already unfollowed", false, FakeAnswer::json("", 403), not_following,
       R"({"status":"done","following":false})", false},
      {"429 undetermined opens the page", true, FakeAnswer::json("", 429), undetermined,
       R"({"status":"window_opened","following":false})", true},
      {"403 still not following opens the page", true, FakeAnswer::json("", 403), not_following,
       R"({"status":"window_opened","following":false})", true},
      {"419 unfollow opens the page", false, FakeAnswer::json("", 419), following,
       R"({"status":"window_opened","following":true})", true},
      {"401 undetermined fails", true, FakeAnswer::json(R"({"message":"Unauthenticated."})", 401), undetermined,
       kGeneral + "Takip isteği başarısız: Unauthenticated.", false},
      {"400 with a message", true, FakeAnswer::json(R"({"message":"Too many"})", 400), not_following,
       kGeneral + "Takip isteği başarısız: Too many", false},
      {"400 with a message that is no text", true, FakeAnswer::json(R"({"message":5,"error":"x"})", 400),
       not_following, kGeneral + "Takip isteği başarısız (HTTP 400)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests, events, windows and watchers are emptied for each row, because the counts below
    // are meant per row.
    server.clear_requests();
    sink.clear();
    views.reset();
    watchers.clear();
    server.answer("/api/v2/channels/name/follow", c.answer);
    // Rows that expect no re-read still get a usable answer here, so a needless one shows up in
    // the request count and does not hide behind a 404.
    server.answer("/api/v2/channels/name/me", c.me.value_or(undetermined));
    auto result = follow("Name", c.follow);
    EXPECT_EQ(result ? result->dump() : result.error().display_text(), c.outcome);
    EXPECT_EQ(requests_to("/api/v2/channels/name/me").size(), c.me ? 1u : 0u);
    // The change is announced only when it is confirmed. An opened window is not a change yet: its
    // watcher has to confirm it later.
    const bool done = result && result->at("status") == "done";
    EXPECT_EQ(sink.events_named("kick-follow-changed").size(), done ? 1u : 0u);
    EXPECT_EQ(views.created().size(), c.window ? 1u : 0u);
    EXPECT_EQ(watchers.size(), c.window ? 1u : 0u);
    const auto sent = requests_to("/api/v2/channels/name/follow");
    // The fixture's session has no cookies, so even the 401, 403 and 419 rows send a single follow
    // request.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.follow ? "POST" : "DELETE");
    // Following sends an empty JSON object with its content type, while unfollowing sends neither
    // body nor content type.
    EXPECT_EQ(sent[0].body, c.follow ? "{}" : "");
    EXPECT_EQ(sent[0].has_header("content-type"), c.follow);
    if (c.follow) {
      EXPECT_EQ(sent[0].header("content-type"), "application/json");
    }
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
  }
}

TEST_F(FollowRequestTest, RefusalsWithCookiesAreRepeatedOnceWithTheTokenAlone) {
  state->config->write_blocking()->kick_cookies = "session_token=tok";
  // 403 and 419 would otherwise lead to the channel page; with cookies in play they are first
  // repeated by token, and a success there needs no window.
  for (unsigned status : {401u, 403u, 419u}) {
    SCOPED_TRACE(status);
    server.clear_requests();
    // The refusal is used up by the first request, and the lasting answer registered next serves
    // the repeat.
    server.answer_once("/api/v2/channels/name/follow", FakeAnswer::json("", status));
    server.answer("/api/v2/channels/name/follow", FakeAnswer::json("{}"));
    auto result = follow("name", true);
    ASSERT_TRUE(result.has_value()) << result.error().display_text();
    EXPECT_EQ(result->dump(), R"({"status":"done","following":true})");
    const auto sent = requests_to("/api/v2/channels/name/follow");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].has_header("cookie"));
    EXPECT_FALSE(sent[1].has_header("cookie"));
    EXPECT_EQ(sent[1].method, "POST");
    EXPECT_EQ(sent[1].body, "{}");
  }
  // The counter-check: without cookies there is nothing to leave out, so the 401 stands after one
  // request. The re-read that follows gets the fixture's 404, which confirms nothing, and the
  // action fails.
  state->config->write_blocking()->kick_cookies.clear();
  server.clear_requests();
  server.answer("/api/v2/channels/name/follow", FakeAnswer::json("", 401));
  EXPECT_FALSE(follow("name", true).has_value());
  EXPECT_EQ(requests_to("/api/v2/channels/name/follow").size(), 1u);
}

TEST_F(FollowRequestTest, SignInAndNameAreCheckedBeforeAnyRequest) {
  // The first two reduce to an empty name. The last is a dot segment, which would change the
  // request path instead of naming a channel.
  for (const char* slug : {" ", "@@/", ".."}) {
    auto invalid = follow(slug, true);
    ASSERT_FALSE(invalid.has_value()) << slug;
    EXPECT_EQ(invalid.error().display_text(), "Geçersiz işlem veya parametre: Kanal adı geçersiz") << slug;
  }
  state->config->write_blocking()->kick_token.clear();
  // The blank name is invalid as well, yet the sign-in error is the one reported: the token is
  // checked before the name.
  auto signed_out = follow(" ", true);
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error().display_text(), kGeneral + "Takip için Kick hesabına giriş yapın");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FollowRequestTest, ARefusalOpensTheChannelPageInPlaceOfAnOpenOne) {
  server.answer("/api/v2/channels/name/follow", FakeAnswer::json("", 429));
  // Stands for a follow window left open by an earlier refusal.
  views.open("kick-follow");
  auto result = follow("https://kick.com/Name", true);
  ASSERT_TRUE(result.has_value()) << result.error().display_text();
  // The old window is closed before the new one is created, since both use the same label and the
  // old one may show another channel.
  EXPECT_EQ(views.calls(), (std::vector<std::string>{"close kick-follow", "create kick-follow", "show kick-follow"}));
  ASSERT_EQ(views.created().size(), 1u);
  const vantorel::platform::RemoteWindowSpec spec = views.created()[0];
  // The address is built from the reduced name in lower case, not from the text the caller passed
  // in.
  EXPECT_EQ(spec.url, server.origin() + "/name");
  EXPECT_EQ(spec.title, "Kick \xC2\xB7 name - Takip Et");
  EXPECT_EQ(spec.width, 980);
  EXPECT_EQ(spec.height, 720);
  EXPECT_TRUE(spec.centered);
  ASSERT_EQ(watchers.size(), 1u);
  EXPECT_EQ(watchers[0].channel, "name");
  EXPECT_TRUE(watchers[0].wanted);
  // The watcher gets its own copy of the session and the account number, so it can later tell
  // whether the user is still signed in to the account that asked.
  EXPECT_EQ(watchers[0].credentials, (api::KickCredentials{"tok", "", "", "UA/1"}));
  EXPECT_EQ(watchers[0].account, std::optional<std::int64_t>(7));

  views.reset();
  views.fail_create = true;
  watchers.clear();
  auto failed = follow("name", true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display_text(), kGeneral + "Kick takip penceresi açılamadı: no display");
  // A watcher without a window would have nothing to watch, so none is started when the window
  // cannot be created.
  EXPECT_TRUE(watchers.empty());
}

// ---- applying a change -------------------------------------------------------------------------

class ApplyFollowTest : public KickFollowTest {
 protected:
  void apply(const std::string& name, bool following) {
    run_async(kick::apply_follow_change(sink, state, name, following), 2);
  }
  // Fills the list and the map with the same cards. The map is keyed by the exact spelling, so
  // `Name` and `name` are two entries in it.
  void set_cards(std::vector<ChannelCard> list) {
    polling::ChannelMap map;
    // The map has to be built first, as the list is moved away two steps later.
    for (const auto& c : list) map[c.channel_name] = c;
    *state->polling->card_list->write_blocking() = std::move(list);
    *state->polling->channel_map->write_blocking() = std::move(map);
  }
  std::vector<std::string> map_keys() const {
    std::vector<std::string> out;
    for (const auto& [key, value] : *state->polling->channel_map->read_blocking()) out.push_back(key);
    return out;
  }
  // Reads the cache file back, so it shows what the action wrote and not what is in memory.
  std::vector<ChannelCard> cached() const {
    return config::read_channel_cache(state->paths->followed_cache_path);
  }
};

// `@@name` is the same channel in account form, so no second entry is added and the user's
// spelling stays. The result is read from disk, which shows that the save is made even though the
// list did not change.
TEST_F(ApplyFollowTest, FollowingAFavouriteSpelledOtherwiseKeepsTheListAndStillSaves) {
  set_favorites({"a", "@@name"});
  apply("name", true);
  EXPECT_EQ(saved().favorites, (std::vector<std::string>{"a", "@@name"}));
}

TEST_F(ApplyFollowTest, UnfollowingRemovesEveryFavouriteAndCardOfTheChannelWithoutSorting) {
  set_favorites({"name", "b", "@Name", "c"});
  // The order is chosen to be unsorted: `c` is offline and stands before the live `b`. Sorting
  // would give b, c, so the expected c, b proves that unfollowing just removes cards.
  set_cards({card("c", false, 1), card("name", true, 5), card("b", true, 9), card("Name", false, 0)});
  apply("name", false);
  EXPECT_EQ(saved().favorites, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(names_of(cards()), (std::vector<std::string>{"c", "b"}));
  // The map loses the exact key `name` alone. The entry `Name` stays, although its card has left
  // the list, where names are compared in account form.
  EXPECT_EQ(map_keys(), (std::vector<std::string>{"Name", "b", "c"}));
  EXPECT_EQ(names_of(cached()), (std::vector<std::string>{"c", "b"}));
  // The list goes out before the notice of the change, so a page that reacts to the notice already
  // has the new cards.
  EXPECT_EQ(sink.names(), (std::vector<std::string>{"channels-updated", "kick-follow-changed"}));
  EXPECT_EQ(names_of(sink.events()[0].payload), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(sink.events()[1].payload.dump(), R"({"channel_slug":"name","following":false})");
}

TEST_F(ApplyFollowTest, FollowingAChannelThatCannotBeLookedUpAddsAnOfflineCardWithItsGroup) {
  set_favorites({"b"}, {{"name", "Grup"}});
  // `a` is live with 1 viewer and `b` offline with 3. Expecting `a` first therefore shows that
  // being live outranks the viewer count.
  set_cards({card("b", false, 3), card("a", true, 1)});
  apply("name", true);
  EXPECT_EQ(saved().favorites, (std::vector<std::string>{"b", "name"}));
  const auto list = cards();
  // Sorted: live first, then viewers, then names.
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"a", "b", "name"}));
  // Kick said it has no such channel: an answer, so offline, with its time.
  ChannelCard offline = card("name");
  offline.group_name = "Grup";
  // Must hold before the time is read below; it also shows that a 404 counts as a completed check.
  ASSERT_TRUE(list[2].checked_at.has_value());
  // The time cannot be known in advance, so it is copied from the result. All other fields are
  // then compared as a whole.
  offline.checked_at = list[2].checked_at;
  EXPECT_EQ(list[2], offline) << vantorel::services::config::cards_to_json({list[2]});
  EXPECT_EQ(state->polling->channel_map->read_blocking()->at("name"), offline);
  EXPECT_EQ(names_of(cached()), (std::vector<std::string>{"a", "b", "name"}));
  EXPECT_EQ(sink.names(), (std::vector<std::string>{"channels-updated", "kick-follow-changed"}));
}

TEST_F(ApplyFollowTest, FollowingReplacesTheFirstCardOfTheChannelThenSorts) {
  server.answer("/api/v2/channels/name", FakeAnswer::json(
      R"({"id":1,"slug":"name","verified":true,"user":{"profile_pic":"https://p/1.png"},)"
      R"("livestream":{"session_title":"Canlı","viewer_count":50,"categories":[{"name":"Sohbet"}]},"chatroom":{"id":9}})"));
  // `Name` is the first card of the channel and is replaced by the looked-up one with 50 viewers.
  // Sorting then gives a with 100, name with 50, b with 10, and last the untouched offline `name`.
  set_cards({card("a", true, 100), card("Name", false, 0), card("b", true, 10), card("name", false, 0)});
  apply("name", true);
  const auto list = cards();
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"a", "name", "b", "name"}));
  EXPECT_TRUE(list[1].is_live);
  EXPECT_EQ(list[1].viewers, 50);
  EXPECT_EQ(list[1].title, "Canlı");
  EXPECT_EQ(list[1].chatroom_id, std::optional<std::int64_t>(9));
  EXPECT_FALSE(list[3].is_live);  // the second card of the channel stays as it was
}

// With no channel to work on, neither the card list nor its cache is touched, and no
// `channels-updated` is sent. The notice still goes out.
TEST_F(ApplyFollowTest, FollowingAnEmptyNameOnlyTellsThePage) {
  set_cards({card("a")});
  apply("", true);
  EXPECT_EQ(sink.names(), (std::vector<std::string>{"kick-follow-changed"}));
  EXPECT_EQ(names_of(cards()), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(std::filesystem::exists(state->paths->followed_cache_path));
}

// ---- the follow window's watcher ---------------------------------------------------------------

using Cookies = FakeWebViews::Cookies;

// Runs the watcher to its end against a server whose answer depends on the session asking. The
// tests can so tell whether the window's session or the copied one was used, and at which read.
class FollowWatcherTest : public KickFollowTest {
 protected:
  FollowWatcherTest() {
    views.open("kick-follow");
    // The follow state depends on the session that asks for it.
    server.answer_others([this](const RecordedRequest& request) {
      if (request.path() == "/api/v2/channels/name/me") {
        // Counts the reads of all sessions together. With `following_from` at 3 a session is told
        // "not following" on reads 1 and 2, even if another session made one of them.
        ++me_reads;
        const auto found = following_from.find(request.header("authorization"));
        const bool following = found != following_from.end() && me_reads >= found->second;
        return FakeAnswer::json(fmt::format(R"({{"is_following":{}}})", following));
      }
      if (request.path() == "/api/v1/user") {
        const auto found = users.find(request.header("authorization"));
        // A session without an entry in `users` fails its verification, so a test has to register
        // the sessions that it expects to be kept.
        if (found == users.end()) return FakeAnswer::json(R"({"message":"Unauthenticated."})", 401);
        return FakeAnswer::json(found->second);
      }
      return FakeAnswer::json(R"({"message":"Not Found"})", 404);
    });
  }

  // A watcher as the follow action would start it, with cookies and an XSRF value that the stored
  // config lacks. If either turns up in a request, it came from this copy.
  kick::FollowWatch watch() {
    kick::FollowWatch w;
    w.state = state;
    w.sink = &sink;
    w.web_views = &views;
    w.sleep = recorded.sleeper();
    w.channel = "name";
    w.wanted = true;
    w.credentials = {"tok", "old=1", "oldx", "UA/1"};
    w.account = 7;
    return w;
  }
  // Returns when the watcher has ended. The pauses are recorded and not waited for, so even 120
  // attempts take no real time.
  void run() { run_async(kick::watch_follow_window(watch()), 2); }

  // Authorization header -> the read (counted over all reads) from which that
  // session shows the channel followed.
  std::map<std::string, int> following_from;
  // Authorization header -> the user answer.
  std::map<std::string, std::string> users;
  int me_reads = 0;
  vantorel::test::RecordedPauses recorded;
  // These references bind to members of `recorded`, which therefore has to be declared before
  // them.
  std::vector<std::chrono::nanoseconds>& pauses = recorded.pauses;
  std::function<void(std::size_t)>& on_pause = recorded.on_pause;
};

// Two cookies match the session name when case is ignored, and the first one counts. Its value
// loses the quotes and is percent-decoded: `"win%2Btok"` becomes `win+tok`. In the same way
// `a%7Cb` becomes `a|b`.
const Cookies kWindowCookies = {{"__cf", "1"}, {"SESSION_TOKEN", "\"win%2Btok\""}, {"session_token", "second"},
                                {"XSRF-TOKEN", "a%7Cb"}};

TEST_F(FollowWatcherTest, SuccessOnTheThirdAttemptKeepsTheWindowsSessionAndClosesIt) {
  // One scripted answer serves all three reads of the cookies.
  views.script_cookies({kWindowCookies});
  following_from["Bearer win+tok"] = 3;
  users["Bearer win+tok"] = R"({"id":7,"username":"ayse2","profile_pic":"p2"})";
  run();
  // A pause of 1.5 seconds comes before each attempt, the first included, hence three pauses for
  // three reads.
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>(3, std::chrono::milliseconds(1500))));
  EXPECT_EQ(views.cookie_reads(), 3);
  EXPECT_EQ(views.last_cookie_url, server.origin());
  EXPECT_EQ(me_reads, 3);
  for (const auto& request : requests_to("/api/v2/channels/name/me")) {
    EXPECT_EQ(request.header("authorization"), "Bearer win+tok");
    EXPECT_EQ(request.header("x-xsrf-token"), "a|b");
    EXPECT_EQ(request.header("user-agent"), "UA/1");
  }
  const config::AppConfig after = saved();
  EXPECT_EQ(after.kick_token, "win+tok");
  // The cookies are stored as the window gave them, with quotes, encoding and the second session
  // cookie. Just the token and the XSRF value are kept decoded.
  EXPECT_EQ(after.kick_cookies, "__cf=1; SESSION_TOKEN=\"win%2Btok\"; session_token=second; XSRF-TOKEN=a%7Cb");
  EXPECT_EQ(after.kick_xsrf, "a|b");
  EXPECT_EQ(after.kick_user_agent, "UA/1");
  EXPECT_EQ(after.kick_user_id, std::optional<std::int64_t>(7));
  EXPECT_EQ(after.favorites, (std::vector<std::string>{"name"}));
  EXPECT_EQ(sink.names(), (std::vector<std::string>{"channels-updated", "kick-follow-changed"}));
  // The events go out before the window is asked to close.
  EXPECT_EQ(views.calls(), (std::vector<std::string>{"close kick-follow"}));
}

TEST_F(FollowWatcherTest, AttemptsEndAsTheTableSays) {
  struct Case {
    const char* name;
    // One entry per reading of the cookies. No value means that they could not be read, which is
    // different from an empty set.
    std::vector<std::optional<Cookies>> reads;
    int following_from;       // own session ("Bearer tok"); 0: never
    std::size_t close_after;  // the user closes the window during this pause (0: never)
    std::size_t sign_out_after;
    std::size_t expected_pauses;
    int expected_reads;
    bool expected_success;
  };
  // In the first row the read after pause 2 would have shown success, but the window is closed
  // during that pause, so one read is made. The sign-out row ends the same way after its second
  // pause. The row that runs out makes 120 attempts at 1.5 seconds, which is three minutes of
  // watching.
  const std::vector<Case> cases = {
      {"window closed by the user", {Cookies{}}, 2, 2, 0, 2, 1, false},
      {"120 misses", {Cookies{}}, 0, 0, 0, 120, 120, false},
      {"signed out while watching", {Cookies{}}, 3, 0, 2, 2, 1, false},
      {"cookies cannot be read: the copies serve", {std::nullopt}, 1, 0, 0, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    views.reset();
    views.open("kick-follow");
    views.script_cookies(c.reads);
    sink.clear();
    pauses.clear();
    server.clear_requests();
    me_reads = 0;
    following_from.clear();
    // Zero leaves the session without an entry, which the server treats as never following.
    if (c.following_from > 0) following_from["Bearer tok"] = c.following_from;
    {
      auto cfg = state->config->write_blocking();
      cfg->kick_token = "tok";
      cfg->kick_user_id = 7;
      cfg->favorites.clear();
    }
    // Pauses are numbered from 1, so 0 in a row never matches. The function refers to the row of
    // this round and is therefore set again in each round.
    on_pause = [&](std::size_t pause) {
      if (pause == c.close_after) (void)views.request_close("kick-follow");
      if (pause == c.sign_out_after) state->config->write_blocking()->kick_token.clear();
    };
    run();
    EXPECT_EQ(pauses.size(), c.expected_pauses);
    EXPECT_EQ(me_reads, c.expected_reads);
    // The copies never differ from the stored session here: nothing is verified.
    EXPECT_TRUE(requests_to("/api/v1/user").empty());
    if (c.expected_success) {
      EXPECT_EQ(sink.names(), (std::vector<std::string>{"channels-updated", "kick-follow-changed"}));
      EXPECT_EQ(stored().favorites, (std::vector<std::string>{"name"}));
      EXPECT_FALSE(views.exists("kick-follow"));
    } else {
      EXPECT_TRUE(sink.events().empty());
      EXPECT_TRUE(stored().favorites.empty());
    }
    // The watcher must not write its copied token back after the user has signed out.
    if (c.sign_out_after > 0) {
      EXPECT_EQ(stored().kick_token, "");
    }
    // When the attempts run out or the user signs out, the watcher just stops and leaves the
    // window to the user. It closes the window after a success alone.
    if (c.close_after == 0 && !c.expected_success) {
      EXPECT_TRUE(views.exists("kick-follow"));
    }
  }
}

TEST_F(FollowWatcherTest, WithoutASessionCookieTheCopiedTokenServesAndAnEmptyXsrfReplacesTheCopy) {
  state->config->write_blocking()->kick_xsrf = "stored-x";
  // The XSRF cookie is present but empty. That counts as the window's value and displaces the
  // copied `oldx`, so the read below carries no XSRF header.
  views.script_cookies({Cookies{{"other", "1"}, {"Xsrf-Token", ""}}});
  following_from["Bearer tok"] = 1;
  users["Bearer tok"] = R"({"id":7,"username":"ayse"})";
  run();
  const auto reads = requests_to("/api/v2/channels/name/me");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].header("authorization"), "Bearer tok");
  // The empty cookie is left out of the header, and the copied `old=1` is not mixed in with the
  // window's cookies.
  EXPECT_EQ(reads[0].header("cookie"), "other=1");
  EXPECT_FALSE(reads[0].has_header("x-xsrf-token"));
  // New cookies: the session is verified before it is kept; an empty XSRF
  // value is not stored over the one there.
  EXPECT_EQ(requests_to("/api/v1/user").size(), 1u);
  EXPECT_EQ(saved().kick_token, "tok");
  EXPECT_EQ(saved().kick_cookies, "other=1");
  EXPECT_EQ(saved().kick_xsrf, "stored-x");
  EXPECT_EQ(sink.names(), (std::vector<std::string>{"channels-updated", "kick-follow-changed"}));
}

TEST_F(FollowWatcherTest, AWindowSignedInToAnotherAccountLeavesTheStoredSessionAlone) {
  views.script_cookies({Cookies{{"session_token", "other"}}});
  following_from["Bearer other"] = 1;
  // The number 8 differs from the watched account 7, so this session's answer about the follow
  // state says nothing about the user's own account.
  users["Bearer other"] = R"({"id":8,"username":"baska"})";
  following_from["Bearer tok"] = 3;  // this account follows from the third read on
  run();
  // Attempt 1: the window's session shows it followed, but is account 8: this
  // account's own read (read 2) does not. Attempt 2: read 3 with the window's
  // session, verified again, then read 4 with this account's: followed.
  EXPECT_EQ(pauses.size(), 2u);
  EXPECT_EQ(requests_to("/api/v1/user").size(), 2u);
  EXPECT_EQ(stored().kick_token, "tok");
  // Neither the window's cookies nor those of the copy are written, although the change itself is
  // confirmed and announced.
  EXPECT_EQ(stored().kick_cookies, "");
  EXPECT_EQ(sink.names(), (std::vector<std::string>{"channels-updated", "kick-follow-changed"}));
}

TEST_F(FollowWatcherTest, ASignOutBeforeTheSessionIsStoredStoresNothing) {
  views.script_cookies({Cookies{{"session_token", "fresh"}}});
  following_from["Bearer fresh"] = 1;
  // The verification answers while the user signs out.
  server.answer_others([this](const RecordedRequest& request) {
    if (request.path() == "/api/v2/channels/name/me") return FakeAnswer::json(R"({"is_following":true})");
    if (request.path() == "/api/v1/user") {
      // The sign-out happens inside the server's answer, thus after the follow state was read and
      // before the session is stored. `try_write` does not wait, and `value()` throws if the
      // config is held, so the watcher must not hold it while a request is under way.
      state->config->try_write().value()->kick_token.clear();
      return FakeAnswer::json(R"({"id":7,"username":"ayse"})");
    }
    return FakeAnswer::json("", 404);
  });
  run();
  EXPECT_EQ(stored().kick_token, "");
  // The follow state had already been read as followed. Still nothing is announced or added,
  // because the account it belongs to is gone by the time the session would be kept.
  EXPECT_TRUE(sink.events().empty());
  EXPECT_TRUE(stored().favorites.empty());
  EXPECT_FALSE(std::filesystem::exists(state->paths->config_path));
  EXPECT_TRUE(views.exists("kick-follow"));
}

TEST_F(KickFollowTest, RenewingASessionNeedsTheSameAccountSignedIn) {
  // The XSRF value is empty and the user agent differs from the stored one, so the checks below
  // can show that neither replaces what is there.
  const api::KickCredentials fresh{"new", "c=1", "", "ignored"};
  const kick::KickUserInfo user{7, "ayse", "p"};
  struct Case {
    std::string token;
    std::optional<std::int64_t> id;
    bool renewed;
  };
  // Renewal needs a token and the same account number. An empty token means signed out even with
  // the number 7 still stored, and a missing number does not count as a match.
  for (const Case& c : {Case{"tok", 7, true}, Case{"", 7, false}, Case{"tok", 8, false}, Case{"tok", std::nullopt, false}}) {
    {
      auto cfg = state->config->write_blocking();
      cfg->kick_token = c.token;
      cfg->kick_user_id = c.id;
      cfg->kick_xsrf = "keep";
      cfg->kick_user_agent = "UA/1";
    }
    auto renewed = run_async(kick::renew_kick_session(state, fresh, user));
    // A session that is not renewed is a normal result of false and not an error, so the caller
    // has to look at the value.
    ASSERT_TRUE(renewed.has_value());
    EXPECT_EQ(*renewed, c.renewed);
    const auto now = stored();
    EXPECT_EQ(now.kick_token, c.renewed ? "new" : c.token);
    EXPECT_EQ(now.kick_xsrf, "keep");  // an empty value never replaces one
    EXPECT_EQ(now.kick_user_agent, "UA/1");
  }
}

}  // namespace

}  // namespace kick_follow_test
