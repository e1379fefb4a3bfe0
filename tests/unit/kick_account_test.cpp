// The Kick account against the fake Kick web API: verification, storing,
// the manual token, the profile, sign-out and the sign-in window's watcher
// (on in-memory web views, with the pauses recorded instead of waited).

#include "commands/kick_account.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "commands/kick_follow.hpp"
#include "services/config/config_file.hpp"
#include "services/polling/polling.hpp"
#include "support/account_state.hpp"
#include "support/fake_kick_api.hpp"
#include "support/fake_web_views.hpp"
#include "support/recorded_pauses.hpp"
#include "support/recording_sink.hpp"
#include "support/run_async.hpp"
#include "support/test_support.hpp"

namespace kick_account_test {

namespace {

namespace kick = vantorel::commands::kick;
namespace api = vantorel::services::kick_api;
namespace config = vantorel::services::config;
namespace polling = vantorel::services::polling;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using vantorel::test::FakeWebViews;
using vantorel::test::RecordingEventSink;
using vantorel::test::TempDir;
using vantorel::test::run_async;

constexpr std::string_view kUserPath = "/api/v1/user";
// The user object at the top level, without a "user" wrapper. Its profile_pic turns up as
// avatar_url in the payloads the tests expect, so a change here has to be repeated in those
// strings.
constexpr std::string_view kUser = R"({"id":7,"username":"ayse","profile_pic":"https://p/7.png"})";

// Gives each test a fresh application state over a temporary folder, the fake server and a
// recording sink. state is declared last and so destroyed first, while the folder, server and sink
// it was built on still exist.
class KickAccountTest : public ::testing::Test {
 protected:
  KickAccountTest() {
    // Anything not scripted (the follow list of a refresh) is an empty page.
    server.answer_others([](const vantorel::test::RecordedRequest&) { return FakeAnswer::json(R"({"channels":[]})"); });
    state = vantorel::test::account_state(dir.path(), server, sink);
  }

  // A copy of the settings held in memory. It says nothing about the file, so tests that care
  // about saving also load config_path and check both.
  config::AppConfig stored() const { return *state->config->read_blocking(); }
  // The save's temporary file; a folder in its place makes the save fail.
  std::filesystem::path tmp_path() const { return std::filesystem::path(state->paths->config_path).replace_extension("tmp"); }

  TempDir dir;
  FakeKickApi server;
  RecordingEventSink sink;
  FakeWebViews views;
  std::shared_ptr<vantorel::app::AppState> state;
};

// ---- verification ------------------------------------------------------------------

struct VerifyCase {
  const char* name;
  unsigned status;
  std::string body;
  std::string content_type = "application/json";
  std::string error;  // empty: success
  // Compared only when error is empty. The defaults let the failing rows leave it out.
  kick::KickUserInfo user{};
};

// The rows fix the fallback rules. A "user" key decides where to look even when it is null, so an
// id beside it is ignored. A name that is missing or not text becomes "kick-user", but an empty
// name stays empty. profile_pic wins over profilepic whenever it is text, even empty text; null
// lets profilepic take over.
TEST_F(KickAccountTest, VerificationReadsTheUserAnswer) {
  // The id must be a whole JSON number that fits a signed 64-bit integer. 9223372036854775808 is
  // one above the largest such value and is refused like a missing id, while -3 is accepted.
  // Status 201 passes as 200 does; 302 is reported as an error instead of being followed.
  const std::vector<VerifyCase> cases = {
      {"nested", 200, R"({"user":{"id":7,"username":"ayse","profile_pic":"p"}})", "application/json", "", {7, "ayse", "p"}},
      {"top level", 200, R"({"id":7,"username":"ayse","profile_pic":"p"})", "application/json", "", {7, "ayse", "p"}},
      {"negative id", 201, R"({"id":-3})", "application/json", "", {-3, "kick-user", ""}},
      {"empty name", 200, R"({"id":1,"username":"","profile_pic":5})", "application/json", "", {1, "", ""}},
      {"name not text", 200, R"({"id":1,"username":null})", "application/json", "", {1, "kick-user", ""}},
      // The user answer as Kick sends it names the picture "profilepic".
      {"profilepic", 200, R"({"id":7,"username":"ayse","profilepic":"https://p/7.png"})", "application/json", "",
       {7, "ayse", "https://p/7.png"}},
      {"nested profilepic", 200, R"({"user":{"id":7,"profilepic":"q"}})", "application/json", "", {7, "kick-user", "q"}},
      {"both spellings", 200, R"({"id":7,"profilepic":"q","profile_pic":"p"})", "application/json", "", {7, "kick-user", "p"}},
      {"profile_pic empty text", 200, R"({"id":7,"profile_pic":"","profilepic":"q"})", "application/json", "",
       {7, "kick-user", ""}},
      {"profile_pic null", 200, R"({"id":7,"profile_pic":null,"profilepic":"q"})", "application/json", "",
       {7, "kick-user", "q"}},
      {"profilepic not text", 200, R"({"id":7,"profilepic":{"url":"q"}})", "application/json", "", {7, "kick-user", ""}},
      {"id as text", 200, R"({"id":"7"})", "application/json", "Kick kullanıcı kimliği bulunamadı"},
      {"id fraction", 200, R"({"id":7.5})", "application/json", "Kick kullanıcı kimliği bulunamadı"},
      {"id too large", 200, R"({"id":9223372036854775808})", "application/json", "Kick kullanıcı kimliği bulunamadı"},
      {"no id", 200, R"({"username":"a"})", "application/json", "Kick kullanıcı kimliği bulunamadı"},
      {"user null", 200, R"({"user":null,"id":7})", "application/json", "Kick kullanıcı kimliği bulunamadı"},
      {"array", 200, R"([{"id":7}])", "application/json", "Kick kullanıcı kimliği bulunamadı"},
      {"html", 200, "<html>login</html>", "text/html", "Kick kullanıcı yanıtı okunamadı"},
      {"401", 401, R"({"message":"Unauthenticated."})", "application/json",
       "Kick oturumu doğrulanamadı. Lütfen yeniden giriş yapın."},
      {"403", 403, "<html></html>", "text/html", "Kick oturumu doğrulanamadı. Lütfen yeniden giriş yapın."},
      {"500", 500, R"({"id":7})", "application/json", "Kick kullanıcı doğrulaması HTTP 500 döndürdü"},
      {"302", 302, "", "text/html", "Kick kullanıcı doğrulaması HTTP 302 döndürdü"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAnswer answer = FakeAnswer::json(c.body, c.status);
    answer.content_type = c.content_type;
    server.answer(std::string(kUserPath), answer);
    auto result = run_async(kick::verify_kick_session(state->kick_api, {"tok", "", "", ""}));
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().display_text();
      EXPECT_EQ(result->id, c.user.id);
      EXPECT_EQ(result->username, c.user.username);
      EXPECT_EQ(result->profile_pic, c.user.profile_pic);
    } else {
      ASSERT_FALSE(result.has_value());
      // display_text() puts the category in front of the message, so the table holds only the part
      // after it. message() gives the text without that prefix.
      EXPECT_EQ(result.error().display_text(), "Bilinmeyen sistem hatası: " + c.error);
    }
  }
  EXPECT_EQ(server.count(kUserPath), cases.size());  // one request each, no retry
}

TEST_F(KickAccountTest, VerificationSendsTheCredentialsItIsGiven) {
  server.answer(std::string(kUserPath), FakeAnswer::json(std::string(kUser)));
  // The four values are token, cookies, XSRF token and user agent, in that order. The XSRF value
  // goes out exactly as given; percent-decoding is done earlier, when the login watcher reads the
  // cookies.
  ASSERT_TRUE(run_async(kick::verify_kick_session(state->kick_api, {"tok", "a=1; b=2", "x|y", ""})).has_value());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("cookie"), "a=1; b=2");
  EXPECT_EQ(requests[0].header("x-xsrf-token"), "x|y");
}

TEST_F(KickAccountTest, NoAnswerAtAllIsStatusZero) {
  // Nothing listens on this port, so the request ends without any HTTP status, and the error text
  // shows that as 0.
  const std::uint16_t port = vantorel::test::closed_loopback_port();
  api::KickEnvironment env;
  env.web_root = fmt::format("http://127.0.0.1:{}", port);
  env.curl_program = "/usr/bin/curl";
  // The closed port's own origin is admitted, so that the failed connection is what the test sees
  // and not a refusal by the URL policy.
  env.url_policy.admitted_origins = {fmt::format("127.0.0.1:{}", port)};
  // The environment is shared as a const object, so it is replaced as a whole instead of being
  // edited in place. The change ends with this test because the fixture builds a new state for the
  // next one.
  state->kick_api->env = std::make_shared<const api::KickEnvironment>(env);
  auto result = run_async(kick::verify_kick_session(state->kick_api, {"tok", "", "", ""}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Kick kullanıcı doğrulaması HTTP 0 döndürdü");
}

// ---- storing and the manual token -----------------------------------------------------

TEST_F(KickAccountTest, StoringOverwritesAllSevenKeysAndSaves) {
  {
    // The inner block ends the write guard's life before the store runs, since storing has to
    // write the same settings.
    auto config = state->config->write_blocking();
    config->kick_user_agent = "old agent";
    config->kick_cookies = "old=1";
    config->kick_chat_color = "#123456";
  }
  ASSERT_TRUE(run_async(kick::store_kick_account(state, {"tok", "", "x", ""}, {-9, "n", ""})).has_value());
  // The same checks run on the copy in memory and on the file read back. Empty values must
  // overwrite too: the old cookies and agent would otherwise be sent along with the new token. The
  // chat colour is not part of the sign-in and stays.
  for (const config::AppConfig& c : {stored(), config::load_config(state->paths->config_path)}) {
    EXPECT_EQ(c.kick_token, "tok");
    EXPECT_EQ(c.kick_cookies, "");
    EXPECT_EQ(c.kick_xsrf, "x");
    EXPECT_EQ(c.kick_user_agent, "");
    EXPECT_EQ(c.kick_user_id, -9);
    EXPECT_EQ(c.kick_username, "n");
    EXPECT_EQ(c.kick_avatar, "");
    EXPECT_EQ(c.kick_chat_color, "#123456");
  }
  // The file holds the session token, so only its owner may read or write it.
  EXPECT_EQ(vantorel::test::file_mode(state->paths->config_path), 0600u);
}

// The pasted text loses its outer blanks, the quotes and the "Bearer " prefix, and is then
// percent-decoded: ab%2Bc becomes ab+c. The header check shows that the cleaned token is also the
// one verified. Cookies left from a window sign-in are dropped, as they belong to another session.
TEST_F(KickAccountTest, ManualTokenIsCleanedVerifiedStoredAndAnnounced) {
  state->config->write_blocking()->kick_cookies = "from=window";
  server.answer(std::string(kUserPath), FakeAnswer::json(std::string(kUser)));
  auto result = run_async(kick::kick_manual_token(state, sink, " \"Bearer ab%2Bc\" "));
  ASSERT_TRUE(result.has_value()) << result.error().display_text();
  const Json expected = Json::parse(R"({"id":7,"username":"ayse","avatar_url":"https://p/7.png"})");
  EXPECT_EQ(result->dump(), expected.dump());
  EXPECT_EQ(server.requests().front().header("authorization"), "Bearer ab+c");
  EXPECT_EQ(stored().kick_token, "ab+c");
  EXPECT_EQ(stored().kick_cookies, "");
  ASSERT_FALSE(sink.events_named("kick-auth-changed").empty());
  EXPECT_EQ(sink.events_named("kick-auth-changed")[0].payload.dump(), expected.dump());
  // The page must hear of the new account before any event of the refresh that follows.
  EXPECT_EQ(sink.names().front(), "kick-auth-changed");
  // The refresh ran as a task of its own: one signed-in cycle.
  EXPECT_GE(server.count("/api/v2/channels/followed"), 1u);
}

TEST_F(KickAccountTest, ManualTokenFailuresLeaveTheAccountAlone) {
  state->config->write_blocking()->kick_token = "kept";
  // Blank is judged after the quotes are taken off, so a quoted space counts as blank too. These
  // inputs must fail before any request is sent, which the request count below checks.
  for (const char* blank : {"   ", "\"\"", " \" \" "}) {
    auto result = run_async(kick::kick_manual_token(state, sink, blank));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display_text(), "Geçersiz işlem veya parametre: Geçerli bir session_token girilmedi");
  }
  EXPECT_EQ(server.requests().size(), 0u);
  // A refused token does cost a request, but the refusal comes before the store, so the earlier
  // token stays and no event is sent.
  server.answer(std::string(kUserPath), FakeAnswer::json("{}", 401));
  EXPECT_FALSE(run_async(kick::kick_manual_token(state, sink, "bad")).has_value());
  EXPECT_EQ(stored().kick_token, "kept");
  EXPECT_TRUE(sink.events().empty());
}

// ---- profile ----------------------------------------------------------------------------

TEST_F(KickAccountTest, ProfileReadsTheStoredAccount) {
  auto profile = [&] { return run_async(kick::kick_auth_profile(state))->dump(); };
  {
    auto c = state->config->write_blocking();
    c->kick_username = "n";
    c->kick_avatar = "a";
  }
  // The token alone decides whether there is a profile: a stored name and picture without one
  // still give null.
  EXPECT_EQ(profile(), "null");
  state->config->write_blocking()->kick_token = "  ";
  // The token is not trimmed here, so two blanks count as signed in. An account without a stored
  // id is reported with id 0.
  EXPECT_EQ(profile(), R"({"id":0,"username":"n","avatar_url":"a"})");
  state->config->write_blocking()->kick_user_id = -5;
  EXPECT_EQ(profile(), R"({"id":-5,"username":"n","avatar_url":"a"})");
}

// ---- sign-out -----------------------------------------------------------------------------

class KickLogoutTest : public KickAccountTest {
 protected:
  // Runs after the base constructor, so state already exists. Tests that sign out more than once
  // call sign_in() again, because each sign-out empties what it set up.
  KickLogoutTest() { sign_in(); }

  // Signed in as account 7 with two favourites, both caches, a card list and
  // polling bookkeeping.
  void sign_in() {
    {
      // The guard lives only in this block, so the settings are free again before the caches and
      // polling data are filled in.
      auto c = state->config->write_blocking();
      c->kick_token = "tok";
      c->kick_cookies = "a=1";
      c->kick_xsrf = "x";
      c->kick_user_agent = "ua";
      c->kick_user_id = 7;
      c->kick_username = "n";
      c->kick_avatar = "p";
      c->kick_chat_color = "#ABCDEF";
      c->favorites = {"a", "b"};
      c->channel_groups = {{"a", "g"}};
      c->volume = 25;
    }
    // Both cache files have to exist beforehand, or a check that sign-out removed them would prove
    // nothing.
    vantorel::test::write_file(state->paths->cache_path, "[]");
    vantorel::test::write_file(state->paths->followed_cache_path, "[]");
    config::ChannelCard card;
    card.channel_name = "a";
    state->polling->card_list->write_blocking()->push_back(card);
    (*state->polling->channel_map->write_blocking())["a"] = card;
    *state->polling->last_full_refresh->write_blocking() = std::chrono::steady_clock::now();
    state->polling->notifications_primed->store(true);
  }
};

// Stops the task that emits the first "channels:live-ready" (a cycle or a
// sync right after its follow-list fetch) until the test releases it; every
// event goes on to `inner`.
class HoldingSink final : public vantorel::core::EventSink {
 public:
  explicit HoldingSink(vantorel::core::EventSink& inner) : inner_(inner) {}

  vantorel::core::Result<void> emit(std::string_view event, const Json& payload) override {
    // exchange() lets exactly one emit into the wait, even with two threads calling. Sign-out
    // sends this same event itself and must pass through, and a second set_value() on reached_
    // would throw.
    if (event == "channels:live-ready" && !holding_.exchange(true)) {
      reached_.set_value();
      // Blocks the whole calling thread, not just the coroutine. The held task therefore needs a
      // thread of its own, apart from the one that calls release().
      released_.get_future().wait();
    }
    return inner_.emit(event, payload);
  }
  // True once the task is held (a task that never gets there fails the test
  // instead of hanging it).
  bool wait_until_held() {
    // A promise hands out its future only once, so this may be called once per sink. The same
    // limit holds for release(), whose promise can be set only once.
    return reached_.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  void release() { released_.set_value(); }

 private:
  vantorel::core::EventSink& inner_;
  std::atomic<bool> holding_{false};
  std::promise<void> reached_;
  std::promise<void> released_;
};

// Each case stops a task that has fetched the follow list but not finished, starts a sign-out
// beside it, then lets both end. Whichever of them writes last, the signed-out state must remain:
// no token, no favourites x and y, no followed cache, and an empty list as the page's last update.
TEST_F(KickLogoutTest, AFollowListReadBeforeTheSignOutIsNotWrittenAfterIt) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> task;
  };
  const std::vector<Case> cases{
      {"polling cycle",
       [this]() -> asio::awaitable<void> {
         auto cycle = polling::poll_channels_once(*state->polling);
         (void)co_await std::move(cycle);
       }},
      {"follow-list sync",
       [this]() -> asio::awaitable<void> {
         auto sync = kick::kick_sync_followed(state);
         (void)co_await std::move(sync);
       }},
  };
  // The account follows x and y (one page), not the favourites a and b.
  server.answer("/api/v2/channels/followed",
                FakeAnswer::json(R"({"channels":[{"channel_slug":"x","is_live":true},{"channel_slug":"y"}]})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before this one ended signed out, so the account and its lists are put back first.
    sign_in();
    *state->polling->last_full_refresh->write_blocking() = std::nullopt;
    // Drops the events of the case before, so that the last "channels-updated" seen below belongs
    // to this one.
    sink.clear();
    HoldingSink holding(sink);
    // Polling now holds a pointer to a local sink, which is why app_handle is set back to the
    // fixture's sink before the loop body ends.
    state->polling->app_handle = &holding;

    // The task runs on a thread of its own and stops after its fetch.
    asio::io_context task_io;
    asio::co_spawn(task_io, c.task(), asio::detached);
    std::thread task_thread([&task_io] { task_io.run(); });
    ASSERT_TRUE(holding.wait_until_held());

    // Sign-out runs here as far as it can go while the task is held.
    asio::io_context logout_io;
    std::optional<vantorel::core::Result<Json>> signed_out;
    asio::co_spawn(logout_io, kick::kick_logout(state, sink, &views),
                   [&](std::exception_ptr, vantorel::core::Result<Json> result) { signed_out = std::move(result); });
    // poll() runs only what is ready and never waits, so the loop stops once sign-out has finished
    // or can't go on. run() could block here for good, since the release that frees the held task
    // comes later on this same thread.
    while (logout_io.poll() > 0) {
    }

    holding.release();
    // The task ends completely before sign-out goes on, so anything it still wrote must be cleared
    // by the rest of sign-out. If sign-out had already finished, run() returns at once.
    task_thread.join();
    logout_io.run();
    ASSERT_TRUE(signed_out.has_value());
    ASSERT_TRUE(signed_out->has_value()) << (*signed_out).error().display_text();

    // Nothing of the signed-out account's list is left, in memory or on disk.
    for (const config::AppConfig& cfg : {stored(), config::load_config(state->paths->config_path)}) {
      EXPECT_EQ(cfg.kick_token, "");
      EXPECT_TRUE(cfg.favorites.empty()) << fmt::format("{}", fmt::join(cfg.favorites, ","));
      EXPECT_TRUE(cfg.channel_groups.empty());
    }
    EXPECT_TRUE(state->polling->card_list->read_blocking()->empty());
    EXPECT_TRUE(state->polling->channel_map->read_blocking()->empty());
    EXPECT_FALSE(std::filesystem::exists(state->paths->followed_cache_path));
    EXPECT_FALSE(state->polling->last_full_refresh->read_blocking()->has_value());
    // The page's last list is the empty one.
    const auto lists = sink.events_named("channels-updated");
    ASSERT_FALSE(lists.empty());
    EXPECT_EQ(lists.back().payload.dump(), "[]");
    state->polling->app_handle = &sink;
  }
}

TEST_F(KickLogoutTest, ForgetsTheAccountAndTellsThePageInOrder) {
  // Both windows are open so that the list of calls at the end shows the handling of each.
  views.open("kick-auth");
  views.open("main");
  auto result = run_async(kick::kick_logout(state, sink, &views));
  ASSERT_TRUE(result.has_value()) << result.error().display_text();
  EXPECT_EQ(result->dump(), "null");

  // Sign-out clears the account and what was taken from its follow list, but leaves the user's own
  // settings, here colour and volume, in memory and on disk.
  for (const config::AppConfig& c : {stored(), config::load_config(state->paths->config_path)}) {
    EXPECT_EQ(c.kick_token, "");
    EXPECT_EQ(c.kick_cookies, "");
    EXPECT_EQ(c.kick_xsrf, "");
    EXPECT_EQ(c.kick_user_agent, "");
    EXPECT_EQ(c.kick_user_id, std::nullopt);
    EXPECT_EQ(c.kick_username, "");
    EXPECT_EQ(c.kick_avatar, "");
    EXPECT_TRUE(c.favorites.empty());
    EXPECT_TRUE(c.channel_groups.empty());
    EXPECT_EQ(c.kick_chat_color, "#ABCDEF");
    EXPECT_EQ(c.volume, 25);
  }
  EXPECT_FALSE(std::filesystem::exists(state->paths->cache_path));
  EXPECT_FALSE(std::filesystem::exists(state->paths->followed_cache_path));
  EXPECT_TRUE(state->polling->card_list->read_blocking()->empty());
  EXPECT_TRUE(state->polling->channel_map->read_blocking()->empty());
  EXPECT_FALSE(state->polling->last_full_refresh->read_blocking()->has_value());
  EXPECT_FALSE(state->polling->notifications_primed->load());

  // Exactly three events, in a fixed order: both channel lists are emptied before the page learns
  // that the account is gone, so it is not told of the sign-out while still showing that account's
  // channels.
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "channels:live-ready");
  EXPECT_EQ(events[0].payload.dump(), "[]");
  EXPECT_EQ(events[1].name, "channels-updated");
  EXPECT_EQ(events[1].payload.dump(), "[]");
  EXPECT_EQ(events[2].name, "kick-auth-changed");
  EXPECT_EQ(events[2].payload.dump(), "null");
  // The sign-in window is closed before its web data is cleared, and the main window's data is
  // cleared last.
  EXPECT_EQ(views.calls(), (std::vector<std::string>{"close kick-auth", "clear kick-auth", "clear main"}));
}

TEST_F(KickLogoutTest, WithoutCachesOrSignInWindowStillSucceeds) {
  // The fixture has just written both files, so they are deleted here to have sign-out meet
  // missing ones.
  std::filesystem::remove(state->paths->cache_path);
  std::filesystem::remove(state->paths->followed_cache_path);
  views.open("main");
  ASSERT_TRUE(run_async(kick::kick_logout(state, sink, &views)).has_value());
  EXPECT_EQ(views.calls(), (std::vector<std::string>{"clear main"}));
}

// The save is the step that can stop a sign-out, so it has to come before every other effect. When
// it fails, the caches, card list, events and windows are all as they were, and the page never
// shows a half-done sign-out.
TEST_F(KickLogoutTest, AFailedSaveTouchesNothingElse) {
  std::filesystem::create_directories(tmp_path());
  views.open("kick-auth");
  views.open("main");
  auto result = run_async(kick::kick_logout(state, sink, &views));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(std::filesystem::exists(state->paths->cache_path));
  EXPECT_TRUE(std::filesystem::exists(state->paths->followed_cache_path));
  EXPECT_EQ(state->polling->card_list->read_blocking()->size(), 1u);
  EXPECT_TRUE(state->polling->notifications_primed->load());
  EXPECT_TRUE(sink.events().empty());
  EXPECT_TRUE(views.calls().empty());
}

TEST_F(KickLogoutTest, WaitsForARunningPollingCycle) {
  // A cycle holds the cycle lock; sign-out must not reset the lists under it.
  auto cycle = state->polling->refresh_lock->write_blocking();
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto run = kick::kick_logout(state, sink, &views);
    (void)co_await std::move(run);
    done = true;
  }, asio::detached);
  // Gives sign-out time to reach the lock and wait there. done must still be false afterwards, and
  // the card list and cache untouched.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  EXPECT_EQ(state->polling->card_list->read_blocking()->size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(state->paths->followed_cache_path));
  // Frees the cycle lock, which is all the waiting sign-out needs to finish.
  cycle.reset();
  // An io_context that has run out of work stays stopped, and run() would then return at once.
  // restart() clears that state before the second run.
  io.restart();
  io.run();
  EXPECT_TRUE(done);
  EXPECT_TRUE(state->polling->card_list->read_blocking()->empty());
}

// ---- the login watcher ----------------------------------------------------------------------

using Cookies = FakeWebViews::Cookies;
using Read = std::optional<Cookies>;

// A cookie read of a signed-in window. The XSRF cookie is percent-encoded on purpose: the stored
// cookie text keeps a%7Cb, while the stored XSRF token is the decoded a|b.
Read session(std::string value) { return Cookies{{"__cf", "1"}, {"session_token", std::move(value)}, {"XSRF-TOKEN", "a%7Cb"}}; }

struct WatchCase {
  const char* name;
  // An empty optional is a failed read, unlike an empty cookie list, which is a read that found
  // nothing. The last entry repeats once the list is used up: the row with 300 reads scripts just
  // one.
  std::vector<Read> reads;
  std::vector<FakeAnswer> user_answers;  // one per verification, in order
  // Counts from 1, with 0 leaving the window open. A value of 3 allows two reads and closes the
  // window before the third.
  int close_before_read = 0;
  bool make_store_fail_once = false;
  int expected_reads;
  std::size_t expected_pauses;
  bool expected_success;
};

class LoginWatcherTest : public KickAccountTest {
 protected:
  // A watch wired to the fixture, with two parts replaced: pauses are recorded instead of slept,
  // and the refresh after a sign-in only raises a counter, so no polling events mix with the
  // watcher's own.
  kick::LoginWatch watch() {
    kick::LoginWatch w;
    w.state = state;
    w.sink = &sink;
    w.web_views = &views;
    w.sleep = recorded.sleeper();
    w.start_refresh = [this] { ++refreshes; };
    return w;
  }
  vantorel::test::RecordedPauses recorded;
  // pauses and on_pause are references into recorded, so clearing or setting them here changes the
  // recorder that the watcher's sleep uses.
  std::vector<std::chrono::nanoseconds>& pauses = recorded.pauses;
  std::function<void(std::size_t)>& on_pause = recorded.on_pause;
  int refreshes = 0;
};

TEST_F(LoginWatcherTest, PassesEndAsTheTableSays) {
  const FakeAnswer ok = FakeAnswer::json(std::string(kUser));
  const FakeAnswer refused = FakeAnswer::json(R"({"message":"Unauthenticated."})", 401);
  const Read failed = std::nullopt;
  // A pause comes after each pass that neither succeeds nor ends the watch, so a success on read 3
  // has 2 pauses. The limit is 300 passes, and none follows the last: 300 reads, 299 pauses. A
  // window closed before read 3 has 2 of each. A failed read ends the watch at once, while a
  // refused token or failed save is tried again.
  const std::vector<WatchCase> cases = {
      {"window gone", {}, {}, 1, false, 0, 0, false},
      {"read error", {failed}, {}, 0, false, 1, 0, false},
      {"no cookies, then guest, then session", {Cookies{}, Cookies{{"guest", "1"}}, session("tok")}, {ok}, 0, false, 3, 2, true},
      {"blank token twice then valid", {session(" "), session("\"\""), session("tok")}, {ok}, 0, false, 3, 2, true},
      {"401 then 200", {session("tok")}, {refused, ok}, 0, false, 2, 1, true},
      {"store fails then succeeds", {session("tok")}, {ok, ok}, 0, true, 2, 1, true},
      {"closed by hand after two passes", {Cookies{}}, {}, 3, false, 2, 2, false},
      {"300 misses", {session(" ")}, {}, 0, false, 300, 299, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture, so everything a row can change is put back first: windows,
    // events, pauses, the refresh count, scripted requests, the blocking folder and the settings.
    views.reset();
    sink.clear();
    pauses.clear();
    refreshes = 0;
    on_pause = nullptr;
    server.clear_requests();
    std::filesystem::remove_all(tmp_path());
    *state->config->write_blocking() = config::AppConfig();
    views.open("kick-auth");
    views.script_cookies(c.reads);
    if (c.close_before_read > 0) views.close_before_read(c.close_before_read);
    // The last answer of the row becomes the standing one, and a row without answers gets a
    // refusal.
    server.answer(std::string(kUserPath), c.user_answers.empty() ? refused : c.user_answers.back());
    // The earlier answers are queued for one use each, so {refused, ok} gives 401 first and 200
    // from then on. Writing i + 1 < size() keeps an empty list from wrapping around, as size() - 1
    // would.
    for (std::size_t i = 0; i + 1 < c.user_answers.size(); ++i) server.answer_once(std::string(kUserPath), c.user_answers[i]);
    if (c.make_store_fail_once) {
      // The folder makes the first save fail, and the pause after that pass removes it, so the
      // second pass can save. That pass verifies the token again, which is why the row has two
      // good answers.
      std::filesystem::create_directories(tmp_path());
      on_pause = [this](std::size_t) { std::filesystem::remove_all(tmp_path()); };
    }

    run_async(kick::watch_login_window(watch()));

    EXPECT_EQ(views.cookie_reads(), c.expected_reads);
    EXPECT_EQ(pauses.size(), c.expected_pauses);
    for (auto pause : pauses) EXPECT_EQ(pause, std::chrono::seconds(1));
    if (c.expected_success) {
      // The page is told that a session was found before it is told which account it is. Exact
      // lists are compared, so a failed first pass must not leave an extra event behind.
      EXPECT_EQ(sink.names(), (std::vector<std::string>{"kick-auth-detected", "kick-auth-changed"}));
      EXPECT_EQ(sink.events()[1].payload.dump(), R"({"id":7,"username":"ayse","avatar_url":"https://p/7.png"})");
      EXPECT_EQ(views.calls(), (std::vector<std::string>{"close kick-auth"}));
      EXPECT_EQ(refreshes, 1);
      EXPECT_EQ(stored().kick_token, "tok");
      // All cookies of the window are kept, joined in the order they were read and still encoded,
      // because they are sent back as one Cookie header.
      EXPECT_EQ(stored().kick_cookies, "__cf=1; session_token=tok; XSRF-TOKEN=a%7Cb");
      EXPECT_EQ(stored().kick_xsrf, "a|b");
    } else {
      // A watch that ends without an account leaves no trace: no events, no refresh and no token.
      EXPECT_TRUE(sink.events().empty());
      EXPECT_EQ(refreshes, 0);
      EXPECT_EQ(stored().kick_token, "");
    }
  }
}

TEST_F(LoginWatcherTest, ReadsTheWebRootsCookiesAndMatchesNamesWithoutCase) {
  views.open("kick-auth");
  // Both names match once case is ignored, and the first in the list wins. There is no XSRF
  // cookie, so an empty value is sent and stored.
  views.script_cookies({Cookies{{"SESSION_TOKEN", "first"}, {"session_token", "second"}}});
  server.answer(std::string(kUserPath), FakeAnswer::json(std::string(kUser)));
  run_async(kick::watch_login_window(watch()));
  EXPECT_EQ(views.last_cookie_url, server.origin());
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer first");
  EXPECT_EQ(server.requests().at(0).header("x-xsrf-token"), "");
  EXPECT_EQ(stored().kick_xsrf, "");
}

TEST_F(LoginWatcherTest, OpeningShowsAnOpenWindowOrBuildsOneAndWatchesIt) {
  // With the window already open it is only brought to the front. No cookies are read, so no
  // second watcher starts beside the one that may be running.
  views.open("kick-auth");
  auto shown = run_async(kick::kick_open_login(watch()));
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(views.calls(), (std::vector<std::string>{"show kick-auth"}));
  EXPECT_EQ(views.cookie_reads(), 0);

  views.reset();
  views.script_cookies({session("tok")});
  server.answer(std::string(kUserPath), FakeAnswer::json(std::string(kUser)));
  ASSERT_TRUE(run_async(kick::kick_open_login(watch())).has_value());
  ASSERT_EQ(views.created().size(), 1u);
  const auto spec = views.created()[0];
  EXPECT_EQ(spec.label, "kick-auth");
  // The address is built from the configured web root, so the test window points at the fake
  // server.
  EXPECT_EQ(spec.url, server.origin() + "/login");
  EXPECT_EQ(spec.title, "Kick Hesabına Giriş Yap - Vantorel");
  EXPECT_EQ(spec.width, 480);
  EXPECT_EQ(spec.height, 680);
  EXPECT_TRUE(spec.centered);
  EXPECT_EQ(views.calls().at(1), "script kick-auth document.title = 'Kick Hesabına Giriş Yap - Vantorel';");
  EXPECT_EQ(refreshes, 1);  // the watcher ran to its success inside run_async

  views.reset();
  // When the window can't be built the call fails, and the reason given by the web view layer is
  // appended to the message.
  views.fail_create = true;
  auto failed = run_async(kick::kick_open_login(watch()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Giriş penceresi açılamadı: no display");
}

TEST_F(KickAccountTest, PostLoginRefreshFetchesDespiteARecentCycle) {
  state->config->write_blocking()->kick_token = "tok";
  *state->polling->last_full_refresh->write_blocking() = state->polling->clock->steady_now();
  // The last refresh is stamped with the polling clock's present time, as if a full cycle had just
  // ended. A follow-list request now shows that the refresh after a sign-in does not wait for the
  // usual interval.
  run_async(kick::post_login_refresh(*state->polling));
  EXPECT_GE(server.count("/api/v2/channels/followed"), 1u);
}

}  // namespace

}  // namespace kick_account_test
