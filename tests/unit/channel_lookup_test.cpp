/*
 * Checks how a channel name becomes a channel record: the reading of status and body, the
 * short-lived answer cache, the registry of per-slug locks, and the full lookup against a fake
 * HTTP server. The plain tests call the helpers directly with chosen time points; the fixture
 * tests spawn fetch_channel on a runtime and block on its future. Server, clock and runtime belong
 * to one test, so request counts show whether an answer came from the cache or from a request.
 * Answers have to be registered before the lookup that needs them, and cached answers age through
 * clock.advance.
 */
#include "services/kick_api/channel_lookup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "support/fake_kick_api.hpp"

namespace channel_lookup_test {

namespace {

namespace asio = boost::asio;
namespace kick = vantorel::services::kick_api;
using vantorel::core::AppError;
using vantorel::core::AsyncRuntime;
using vantorel::core::FakeClock;
using vantorel::core::Result;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using vantorel::test::RecordedRequest;
using Kind = AppError::Kind;
using namespace std::chrono_literals;

// "Kick API isteği güvenlik politikası tarafından engellendi (403)"
constexpr const char* kBlockedText =
    "Kick API iste\xC4\x9Fi g\xC3\xBCvenlik politikas\xC4\xB1 taraf\xC4\xB1ndan engellendi (403)";
// "Kanal bulunamadı: "
constexpr const char* kNotFoundPrefix = "Kanal bulunamad\xC4\xB1: ";

// Doubled braces are fmt escapes for literal ones: id 7 and slug foo give
// {"id":7,"slug":"foo","verified":true,"user":{"username":"foo"}}. The slug goes in unescaped, so
// it must hold no quote or backslash.
std::string channel_body(int id, const std::string& slug) {
  return fmt::format(R"({{"id":{},"slug":"{}","verified":true,"user":{{"username":"{}"}}}})", id, slug, slug);
}

kick::KickChannelResponse with_id(std::int64_t id) {
  kick::KickChannelResponse response;
  response.id = id;
  return response;
}

// GoogleTest builds a new fixture for each test, so request log, clock and registered answers
// start afresh.
class ChannelLookupTest : public ::testing::Test {
 protected:
  // The client keeps a raw pointer to the fixture's clock and must not be used after the fixture
  // is gone. Each call gives a client with its own cache, while the server stays shared. Passing a
  // program that cannot answer forces the lookup onto the HTTP client.
  std::shared_ptr<kick::KickApiClient> make_client(std::filesystem::path curl = "/usr/bin/curl") {
    auto api = std::make_shared<kick::KickApiClient>();
    auto http = kick::build_shared_http_client();
    EXPECT_TRUE(http.has_value());
    api->client = std::move(*http);
    api->env = server.shared_environment(std::move(curl));
    api->clock = &clock;
    return api;
  }

  // The coroutine works on the caller's client by reference; blocking on the future here keeps
  // that reference valid until the lookup has finished.
  Result<kick::KickChannelResponse> lookup(kick::KickApiClient& api, std::string name) {
    return asio::co_spawn(runtime.executor(), kick::fetch_channel(api, std::move(name)), asio::use_future).get();
  }

  // Lookups change the map on runtime threads, so even reading its size takes the cache's mutex.
  std::size_t size_of(kick::LookupCache& cache) {
    std::lock_guard lock(cache.mutex);
    return cache.entries.size();
  }

  FakeKickApi server;
  FakeClock clock;
  // Declared last and therefore destroyed first, while the server and clock that its coroutines
  // use still exist.
  AsyncRuntime runtime{2, 2};
};

TEST(ChannelResponseFromStatus, MapsStatusesToRecordsAndTexts) {
  struct Case {
    std::uint16_t status;
    std::string body;
    bool ok;
    // Compared for failing rows alone; rows with ok set carry General as a filler.
    Kind kind;
    std::string message;
  };
  const std::string good = channel_body(7, "foo");
  // The rows sit on both sides of each range: 199, 200, 299 and 300 for success, 499, 500, 599 and
  // 600 for network errors. A good body does not rescue a refused status, as 403, 404 and 503
  // show. 204 counts as success, but its empty body is no JSON, so it ends as a serialization
  // error.
  const std::vector<Case> cases = {
      {200, good, true, Kind::General, ""},
      {299, good, true, Kind::General, ""},
      {200, "{}", true, Kind::General, ""},
      {200, "not json", false, Kind::Serialization, ""},
      {204, "", false, Kind::Serialization, ""},
      {403, good, false, Kind::General, kBlockedText},
      {404, good, false, Kind::ChannelNotFound, ""},
      {500, "", false, Kind::Network, "Kick API hata kodu: 500"},
      {503, good, false, Kind::Network, "Kick API hata kodu: 503"},
      {599, "", false, Kind::Network, "Kick API hata kodu: 599"},
      {600, "", false, Kind::General, "Kick API hata kodu: 600"},
      {499, "", false, Kind::General, "Kick API hata kodu: 499"},
      {300, good, false, Kind::General, "Kick API hata kodu: 300"},
      {199, good, false, Kind::General, "Kick API hata kodu: 199"},
      {401, "", false, Kind::General, "Kick API hata kodu: 401"},
      {0, "", false, Kind::General, "Kick API hata kodu: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("status {} body {}", c.status, c.body));
    auto result = kick::channel_response_from_status(c.status, c.body);
    ASSERT_EQ(result.has_value(), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(result.error().kind(), c.kind);
    // A serialization error carries the JSON reader's own wording, so the table checks its kind
    // and leaves the text open.
    if (c.kind != Kind::Serialization) {
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
  // The reader's position reaches the text.
  auto unreadable = kick::channel_response_from_status(200, R"({"verified":"yes"})");
  // The body is well-formed JSON whose "verified" is a string instead of a boolean, so the failure
  // comes from the type and not from the syntax.
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_NE(unreadable.error().message().find("line 1 column"), std::string::npos) << unreadable.error().message();
}

// The limit itself is already stale: an age of 2499999999 ns is a hit, 2500 ms is a miss.
TEST(CachedChannel, EntriesAreFreshOnlyWhileYoungerThanTwoAndAHalfSeconds) {
  struct Case {
    std::chrono::nanoseconds age;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {0ns, true}, {2s, true}, {2499999999ns, true}, {2500ms, false}, {2500000001ns, false}, {3s, false}};
  const auto stored = std::chrono::steady_clock::time_point{} + 1h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    // A new cache for each row, since reading a stale entry erases it and would disturb the size
    // check of the next row.
    kick::LookupCache cache;
    kick::store_channel(cache, "foo", with_id(1), stored);
    auto hit = kick::cached_channel(cache, "foo", stored + c.age);
    EXPECT_EQ(hit.has_value(), c.fresh);
    if (hit) {
      EXPECT_EQ(hit->id, 1);
    }
    // A stale entry is removed when found.
    EXPECT_EQ(cache.entries.size(), c.fresh ? 1u : 0u);
  }
}

TEST(StoreChannel, PrunesStaleEntriesAboveTheThresholdAndEmptiesWhenThatIsNotEnough) {
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  struct Case {
    std::size_t fresh;
    std::size_t stale;
    std::size_t size_after;
    bool old_fresh_kept;
  };
  // The threshold is 128, compared before the new entry goes in. 128 entries are not above it,
  // giving 128 + 1 = 129. 127 + 2 = 129 is above, so the 2 stale ones go and 127 + 1 = 128 remain.
  // With 129 fresh entries pruning frees nothing, so the map is emptied and holds just the new
  // one; 129 + 5 prunes to 129, still above, and ends the same way.
  const std::vector<Case> cases = {
      {128, 0, 129, true},  // at the threshold: nothing pruned
      {127, 2, 128, true},  // the stale ones go, the fresh ones stay
      {129, 0, 1, false},   // all fresh above the threshold: emptied
      {129, 5, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} fresh, {} stale", c.fresh, c.stale));
    kick::LookupCache cache;
    // Ages of 1 s and 3 s lie on either side of the 2.5 s limit.
    for (std::size_t i = 0; i < c.fresh; ++i) cache.entries[fmt::format("fresh{}", i)] = {now - 1s, {}};
    for (std::size_t i = 0; i < c.stale; ++i) cache.entries[fmt::format("stale{}", i)] = {now - 3s, {}};
    kick::store_channel(cache, "new", with_id(9), now);
    EXPECT_EQ(cache.entries.size(), c.size_after);
    EXPECT_EQ(cache.entries.contains("fresh0"), c.old_fresh_kept);
    EXPECT_FALSE(cache.entries.contains("stale0"));
    ASSERT_TRUE(cache.entries.contains("new"));
    // The entry is stamped with the time passed in, which later age checks are measured from.
    EXPECT_EQ(cache.entries.at("new").stored, now);
  }
}

// The held entry counts too: 255 + 1 = 256 is not above the threshold, so joining foo gives 257.
// 256 + 1 = 257 is above it, so the idle ones go and held and foo remain, giving 2.
TEST(JoinInflight, PrunesIdleEntriesOnlyAboveTheThreshold) {
  struct Case {
    std::size_t idle;
    std::size_t size_after;
  };
  // One more entry is held by a lookup; it always survives.
  for (const Case& c : std::vector<Case>{{255, 257}, {256, 2}}) {
    SCOPED_TRACE(c.idle);
    kick::InflightRegistry registry;
    for (std::size_t i = 0; i < c.idle; ++i) registry.entries[fmt::format("idle{}", i)] = std::make_shared<kick::SlugLock>();
    // This local pointer is all that sets the entry apart from the idle ones: a lock owned by
    // someone besides the map counts as in use. Dropping it from the map would let a later lookup
    // of that slug get a different lock.
    const auto held = std::make_shared<kick::SlugLock>();
    registry.entries["held"] = held;
    // Keeping the result matters: in the first row the second join finds 257 entries, above the
    // threshold, and foo survives that pruning because it is owned here as well.
    const auto joined = kick::join_inflight(registry, "foo");
    EXPECT_EQ(registry.entries.size(), c.size_after);
    EXPECT_TRUE(registry.entries.contains("held"));
    EXPECT_EQ(registry.entries.at("foo"), joined);
    // The same slug joins the same lock.
    EXPECT_EQ(kick::join_inflight(registry, "foo"), joined);
  }
}

// Outer blanks go first, then the at signs, then the case is folded, so " \t@@FoO  " and "foo"
// meet under the key foo.
TEST_F(ChannelLookupTest, NameFormsOfOneSlugShareOneCacheEntry) {
  server.answer("/api/v2/channels/foo", FakeAnswer::json(channel_body(1, "foo")));
  auto api = make_client();
  auto first = lookup(*api, " \t@@FoO  ");
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  auto second = lookup(*api, "foo");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(server.count("/api/v2/channels/foo"), 1u);
  // The total over all paths, which also rules out a request to the v1 path.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(size_of(api->lookup_cache), 1u);
}

// Trimming happens before the at sign is removed and is not repeated, so "@ foo" keeps its blank.
TEST_F(ChannelLookupTest, ABlankAfterTheAtSignStaysInTheSlugAndIsEncodedInThePath) {
  server.answer("/api/v2/channels/%20foo", FakeAnswer::json(channel_body(2, "foo")));
  auto api = make_client();
  auto found = lookup(*api, "@ foo");
  ASSERT_TRUE(found.has_value()) << found.error().display_text();
  EXPECT_EQ(found->id, 2);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/v2/channels/%20foo");
  // The cache key is the slug as it stands, " foo"; the %20 form exists in the URL path alone.
  EXPECT_TRUE(kick::cached_channel(api->lookup_cache, " foo", clock.steady_now()).has_value());
}

// The first three names shrink to nothing. ".." and "@." leave dot segments, which URL handling
// would resolve to a different path than a channel's.
TEST_F(ChannelLookupTest, SlugsThatNameNoChannelAreNotRequested) {
  auto api = make_client();
  for (const std::string name : {"", "  ", "@@", "..", "@."}) {
    SCOPED_TRACE(name);
    auto result = lookup(*api, name);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::ChannelNotFound);
  }
  EXPECT_TRUE(server.requests().empty());
}

// "foo" and "FOO" reduce to one slug, so the later lookup waits on the same lock and then finds
// the first one's answer in the cache.
TEST_F(ChannelLookupTest, ConcurrentLookupsOfOneChannelMakeOneRequest) {
  // The delay keeps the first request open while the second lookup arrives.
  FakeAnswer slow = FakeAnswer::json(channel_body(3, "foo"));
  slow.delay = 150ms;
  server.answer("/api/v2/channels/foo", slow);
  auto api = make_client();
  auto a = asio::co_spawn(runtime.executor(), kick::fetch_channel(*api, "foo"), asio::use_future);
  auto b = asio::co_spawn(runtime.executor(), kick::fetch_channel(*api, "FOO"), asio::use_future);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.has_value() && rb.has_value());
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(ra->id, 3);
  EXPECT_EQ(server.count("/api/v2/channels/foo"), 1u);
}

TEST_F(ChannelLookupTest, LookupsOfDifferentChannelsRunSideBySide) {
  for (const std::string slug : {"foo", "bar"}) {
    FakeAnswer held = FakeAnswer::json(channel_body(4, slug));
    // Each answer is held until two requests are open at once. If one lock covered all slugs, the
    // second request could not arrive while the first was waiting.
    held.hold_until_in_flight = 2;
    server.answer("/api/v2/channels/" + slug, held);
  }
  auto api = make_client();
  auto a = asio::co_spawn(runtime.executor(), kick::fetch_channel(*api, "foo"), asio::use_future);
  auto b = asio::co_spawn(runtime.executor(), kick::fetch_channel(*api, "bar"), asio::use_future);
  ASSERT_TRUE(a.get().has_value());
  ASSERT_TRUE(b.get().has_value());
  EXPECT_EQ(server.max_in_flight(), 2u);
}

TEST_F(ChannelLookupTest, AFailedLookupIsNotSharedWithTheOneWaitingBehindIt) {
  FakeAnswer failing = FakeAnswer::json("{}", 500);
  failing.delay = 100ms;
  server.answer("/api/v2/channels/foo", failing);
  // A 500 on the v2 path sends the lookup on to v1, so that path needs a failing answer as well.
  server.answer("/api/v1/channels/foo", FakeAnswer::json("{}", 500));
  auto api = make_client();
  auto a = asio::co_spawn(runtime.executor(), kick::fetch_channel(*api, "foo"), asio::use_future);
  auto b = asio::co_spawn(runtime.executor(), kick::fetch_channel(*api, "foo"), asio::use_future);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_FALSE(ra.has_value());
  ASSERT_FALSE(rb.has_value());
  EXPECT_EQ(rb.error().message(), "Kick API hata kodu: 500");
  // Each lookup went through both paths itself.
  EXPECT_EQ(server.count("/api/v2/channels/foo"), 2u);
  EXPECT_EQ(server.count("/api/v1/channels/foo"), 2u);
  // Errors are not stored, which is why the waiting lookup finds nothing in the cache and asks
  // again.
  EXPECT_EQ(size_of(api->lookup_cache), 0u);
}

TEST_F(ChannelLookupTest, ACachedAnswerIsRefetchedOnceItIsTwoAndAHalfSecondsOld) {
  server.answer("/api/v2/channels/foo", FakeAnswer::json(channel_body(5, "foo")));
  auto api = make_client();
  ASSERT_TRUE(lookup(*api, "foo").has_value());
  EXPECT_EQ(server.count("/api/v2/channels/foo"), 1u);
  clock.advance(2499ms);
  ASSERT_TRUE(lookup(*api, "foo").has_value());
  EXPECT_EQ(server.count("/api/v2/channels/foo"), 1u);
  // Brings the age to exactly 2499 + 1 = 2500 ms, the first stale value. The refetch is stamped
  // here, so two seconds later its age is 2000 ms, although 4500 ms have passed since the first
  // answer.
  clock.advance(1ms);
  ASSERT_TRUE(lookup(*api, "foo").has_value());
  EXPECT_EQ(server.count("/api/v2/channels/foo"), 2u);
  // The refetched answer starts a new age.
  clock.advance(2s);
  ASSERT_TRUE(lookup(*api, "foo").has_value());
  EXPECT_EQ(server.count("/api/v2/channels/foo"), 2u);
}

// v2 is asked first and v1 only when v2 gave no usable record. Not found is reported when both
// paths say 404; with a 404 on one side, the other side's error is reported. When both fail in
// another way, v1's error counts: "blocked" has an unreadable v2 answer and a 403 from v1, and the
// 403 text comes out.
TEST_F(ChannelLookupTest, TheTwoPathsAreTriedInOrderAndNotFoundNeedsBoth) {
  struct Case {
    std::string name;
    FakeAnswer v2;
    FakeAnswer v1;
    bool ok;
    Kind kind;
    std::string display;  // of the error
    std::size_t v1_requests;
  };
  // The two bodies differ in id so that the result shows which path supplied it: 21 for v2, 11 for
  // v1.
  const std::string v2_body = channel_body(21, "a");
  const std::string v1_body = channel_body(11, "a");
  std::vector<Case> cases = {
      {"v2ok", FakeAnswer::json(v2_body), FakeAnswer::json(v1_body), true, Kind::General, "", 0},
      {"v1ok", FakeAnswer::json("{}", 404), FakeAnswer::json(v1_body), true, Kind::General, "", 1},
      {"bothgone", FakeAnswer::json("{}", 404), FakeAnswer::json("{}", 404), false, Kind::ChannelNotFound,
       std::string(kNotFoundPrefix) + "bothgone", 1},
      {"blocked", FakeAnswer::json("{oops"), FakeAnswer::json("{}", 403), false, Kind::General,
       std::string("Bilinmeyen sistem hatas\xC4\xB1: ") + kBlockedText, 1},
      // "Not found" on one path only: the refusal or the unreadable answer
      // of the other tells nothing about the channel, and its error wins.
      {"gonelater", FakeAnswer::json("{}", 403), FakeAnswer::json("{}", 404), false, Kind::General,
       std::string("Bilinmeyen sistem hatas\xC4\xB1: ") + kBlockedText, 1},
      {"challenge", FakeAnswer::json("<html>Just a moment...</html>"), FakeAnswer::json("{}", 404), false,
       Kind::Serialization, "", 1},
      {"servererr", FakeAnswer::json("{}", 404), FakeAnswer::json("", 502), false, Kind::Network,
       std::string("A\xC4\x9F hatas\xC4\xB1: ") + "Kick API hata kodu: 502", 1},
      {"unreadable", FakeAnswer::json("[1]", 404), FakeAnswer::json(R"({"id":"1"})"), false, Kind::Serialization,
       "", 1},
  };
  auto api = make_client();
  for (Case& c : cases) {
    // The path is built from the name unchanged, so case names must already be lower-case slugs
    // without blanks or at signs. They must also differ, because one client and its cache serve
    // all rows.
    server.answer("/api/v2/channels/" + c.name, c.v2);
    server.answer("/api/v1/channels/" + c.name, c.v1);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = lookup(*api, c.name);
    ASSERT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(server.count("/api/v2/channels/" + c.name), 1u);
    EXPECT_EQ(server.count("/api/v1/channels/" + c.name), c.v1_requests);
    if (c.ok) {
      EXPECT_EQ(result->id, c.v1_requests == 0 ? 21 : 11);
      // Cached: a second lookup makes no request.
      ASSERT_TRUE(lookup(*api, c.name).has_value());
      // The sum must stay what it was after the first lookup: 1 for v2ok, 2 for v1ok.
      EXPECT_EQ(server.count("/api/v1/channels/" + c.name) + server.count("/api/v2/channels/" + c.name),
                1 + c.v1_requests);
      continue;
    }
    EXPECT_EQ(result.error().kind(), c.kind);
    if (!c.display.empty()) {
      EXPECT_EQ(result.error().display_text(), c.display);
    }
  }
}

// /bin/false starts but exits with failure and no output; the other program cannot be started at
// all. Both have to lead to the HTTP client.
TEST_F(ChannelLookupTest, WhenCurlGivesNoAnswerTheHttpClientAsksTheSameUrl) {
  for (const std::string curl : {"/bin/false", "/nonexistent/curl"}) {
    SCOPED_TRACE(curl);
    // The server outlives a round, so its log is emptied for the count of two below. The cache
    // needs no such step, since each round makes a new client.
    server.clear_requests();
    server.answer("/api/v2/channels/foo", FakeAnswer::json("{}", 404));
    server.answer("/api/v1/channels/foo", FakeAnswer::json(channel_body(6, "foo")));
    auto api = make_client(curl);
    auto found = lookup(*api, "Foo");
    ASSERT_TRUE(found.has_value()) << found.error().display_text();
    EXPECT_EQ(found->id, 6);
    const std::vector<RecordedRequest> log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, "/api/v2/channels/foo");
    EXPECT_EQ(log[1].target, "/api/v1/channels/foo");
    for (const RecordedRequest& r : log) {
      // The client's plain GET: its own user agent, none of curl's headers.
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.header("User-Agent"), kick::BROWSER_USER_AGENT);
      EXPECT_FALSE(r.has_header("Referer"));
      EXPECT_FALSE(r.has_header("Origin"));
    }
  }
}

TEST_F(ChannelLookupTest, AFailingHttpClientFallbackIsANetworkError) {
  auto api = make_client("/bin/false");
  const std::uint16_t port = vantorel::test::closed_loopback_port();
  kick::KickEnvironment env;
  env.web_root = fmt::format("http://127.0.0.1:{}", port);
  env.curl_program = "/bin/false";
  // The origin is admitted so that the URL policy is not what stops the request; the error should
  // come from connecting to a port where nobody listens.
  env.url_policy.admitted_origins = {fmt::format("127.0.0.1:{}", port)};
  // The environment is shared as const, so it is replaced whole instead of edited, and before the
  // first lookup reads it.
  api->env = std::make_shared<const kick::KickEnvironment>(env);
  auto result = lookup(*api, "foo");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::Network);
}

TEST_F(ChannelLookupTest, ALookupAboveTheCacheThresholdEmptiesAFreshCache) {
  server.answer("/api/v2/channels/foo", FakeAnswer::json(channel_body(8, "foo")));
  auto api = make_client();
  clock.advance(1h);
  {
    // The scope releases the mutex before the lookup starts working on the same cache from a
    // runtime thread.
    std::lock_guard lock(api->lookup_cache.mutex);
    for (int i = 0; i < 129; ++i) {
      api->lookup_cache.entries[fmt::format("seed{}", i)] = {clock.steady_now(), with_id(i)};
    }
  }
  // Shows that the seeds were readable beforehand, so that seed0 missing later can be put down to
  // the emptying: 129 fresh entries are above the threshold of 128 and none can be pruned.
  ASSERT_TRUE(kick::cached_channel(api->lookup_cache, "seed0", clock.steady_now()).has_value());
  ASSERT_TRUE(lookup(*api, "foo").has_value());
  EXPECT_EQ(size_of(api->lookup_cache), 1u);
  EXPECT_FALSE(kick::cached_channel(api->lookup_cache, "seed0", clock.steady_now()).has_value());
  EXPECT_TRUE(kick::cached_channel(api->lookup_cache, "foo", clock.steady_now()).has_value());
}

}  // namespace

}  // namespace channel_lookup_test
