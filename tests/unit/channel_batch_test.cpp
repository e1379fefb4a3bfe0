/*
 * Runs fetch_channels against a local fake server and counts both the curl processes started and
 * the requests that arrive. Names are first reduced to slugs, which also key the results. A batch
 * run asks the v2 path for the slugs, and a channel whose answer names no channel is then looked
 * up singly, on v2 and, if that finds nothing, on v1. The request counts therefore show which
 * route each channel took.
 */
#include "services/kick_api/channel_batch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "support/fake_kick_api.hpp"
#include "support/loopback_http.hpp"

namespace channel_batch_test {

namespace {

namespace asio = boost::asio;
namespace kick = vantorel::services::kick_api;
using vantorel::core::AppError;
using vantorel::core::AsyncRuntime;
using vantorel::core::FakeClock;
using vantorel::test::CountingCurl;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using vantorel::test::RecordedRequest;
using namespace std::chrono_literals;

// Doubled braces are fmt's way to write a literal brace. channel_body(1, "foo") gives
// {"id":1,"slug":"foo","user":{"username":"foo"}}. The slug goes in unescaped, so it must not hold
// quotes or backslashes.
std::string channel_body(int id, const std::string& slug) {
  return fmt::format(R"({{"id":{},"slug":"{}","user":{{"username":"{}"}}}})", id, slug, slug);
}

std::string v2(const std::string& slug) { return "/api/v2/channels/" + slug; }
std::string v1(const std::string& slug) { return "/api/v1/channels/" + slug; }

class ChannelBatchTest : public ::testing::Test {
 protected:
  // The client keeps a plain pointer to the fixture's clock and an environment tied to its server
  // and curl counter, so it must not outlive the fixture.
  std::shared_ptr<kick::KickApiClient> make_client() {
    auto api = std::make_shared<kick::KickApiClient>();
    auto http = kick::build_shared_http_client();
    EXPECT_TRUE(http.has_value());
    api->client = std::move(*http);
    api->env = server.shared_environment(curl.program());
    api->clock = &clock;
    return api;
  }

  // Blocks the test thread until the lookup is done, which keeps the borrowed client alive for the
  // whole coroutine. An exception thrown inside comes out of get().
  kick::ChannelLookupResults fetch(kick::KickApiClient& api, std::vector<std::string> names) {
    return asio::co_spawn(runtime.executor(), kick::fetch_channels(api, std::move(names)), asio::use_future).get();
  }

  FakeKickApi server;
  CountingCurl curl;
  FakeClock clock;
  // Declared last and so destroyed first, while the server, curl counter and clock that its work
  // may use still exist.
  AsyncRuntime runtime{2, 2};
};

TEST_F(ChannelBatchTest, NamesWithoutASlugStartNoProcess) {
  auto api = make_client();
  EXPECT_TRUE(fetch(*api, {}).empty());
  // Trimming blanks and dropping leading at-signs leaves nothing of these names, so they get no
  // entry, not even a failed one.
  EXPECT_TRUE(fetch(*api, {"", "   ", "@@", " @ "}).empty());
  EXPECT_EQ(curl.runs(), 0u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ChannelBatchTest, NamesOfOneSlugMakeOneUrlAndOneEntry) {
  server.answer(v2("foo"), FakeAnswer::json(channel_body(1, "foo")));
  server.answer(v2("%20bar"), FakeAnswer::json(channel_body(2, "bar")));
  auto api = make_client();
  // Lower-casing, trimming and dropping at-signs turn the first three names into "foo". Blanks are
  // trimmed before the at-signs go, so "@ bar" becomes " bar" with its blank.
  auto results = fetch(*api, {"Foo", "  foo ", "@@foo", "@ bar"});
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results.contains("foo") && results.at("foo").has_value());
  EXPECT_EQ(results.at("foo")->id, 1);
  // The blank after the at-sign stays in the slug and reaches the URL, encoded.
  ASSERT_TRUE(results.contains(" bar") && results.at(" bar").has_value());
  EXPECT_EQ(results.at(" bar")->id, 2);
  EXPECT_EQ(server.count(v2("foo")), 1u);
  EXPECT_EQ(server.count(v2("%20bar")), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(curl.runs(), 1u);
}

TEST_F(ChannelBatchTest, TwentyFiveAnsweredChannelsTakeTwoCurlRunsAndNoSingleLookups) {
  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i) {
    const std::string slug = fmt::format("ch{}", i);
    server.answer(v2(slug), FakeAnswer::json(channel_body(100 + i, slug)));
    // Asked for in upper case but found under the lower-case slug, so CH7 comes back as the entry
    // "ch7".
    names.push_back(fmt::format("CH{}", i));
  }
  auto api = make_client();
  auto results = fetch(*api, names);
  ASSERT_EQ(results.size(), 25u);
  for (int i = 0; i < 25; ++i) {
    const std::string slug = fmt::format("ch{}", i);
    ASSERT_TRUE(results.contains(slug) && results.at(slug).has_value()) << slug;
    EXPECT_EQ(results.at(slug)->id, 100 + i);
  }
  EXPECT_EQ(curl.runs(), 2u);
  EXPECT_EQ(server.requests().size(), 25u);
  // Batch answers do not go into the single-lookup cache.
  EXPECT_TRUE(api->lookup_cache.entries.empty());
}

// An answer counts if it holds an id, a slug or a user, even an empty user object. An empty body,
// text that is not JSON, an object with none of these, or an id of the wrong type sends the
// channel to a single lookup.
TEST_F(ChannelBatchTest, BatchAnswersThatNameNoChannelGoToSingleLookups) {
  struct Case {
    std::string slug;
    FakeAnswer batch_answer;
    bool single_lookup;
    // Zero means the id is not checked, as for the answers that carry only a slug or a user.
    int id;  // of the final record
  };
  const std::vector<Case> cases = {
      {"empty", FakeAnswer::json("{}"), true, 1},
      {"message", FakeAnswer::json(R"({"message":"Not Found"})", 404), true, 2},
      {"notjson", FakeAnswer::json("<html>blocked</html>", 403), true, 3},
      {"nobody", FakeAnswer::json(""), true, 4},
      {"badtype", FakeAnswer::json(R"({"id":"5","slug":"badtype"})"), true, 5},
      {"idonly", FakeAnswer::json(R"({"id":77})"), false, 77},
      {"slugonly", FakeAnswer::json(R"({"slug":"slugonly"})"), false, 0},
      {"useronly", FakeAnswer::json(R"({"user":{}})"), false, 0},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    // The one-time answer meets the batch request, and the standing one below meets any later
    // request for the same path. A channel settled by the batch is asked for once, the others
    // twice.
    server.answer_once(v2(c.slug), c.batch_answer);
    server.answer(v2(c.slug), FakeAnswer::json(channel_body(c.id, c.slug)));
    names.push_back(c.slug);
  }
  auto api = make_client();
  auto results = fetch(*api, names);
  ASSERT_EQ(results.size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    ASSERT_TRUE(results.at(c.slug).has_value()) << results.at(c.slug).error().display_text();
    EXPECT_EQ(server.count(v2(c.slug)), c.single_lookup ? 2u : 1u);
    if (c.id != 0) {
      EXPECT_EQ(results.at(c.slug)->id, c.id);
    }
  }
  // One batch run plus one curl run per single lookup.
  EXPECT_EQ(curl.runs(), 1u + 5u);
}

// Nothing listens where the service should be: the batch's curl cannot
// connect. Asking each channel again would fail the same way, so the batch is
// the only curl run and every channel fails as one that found the network down.
TEST_F(ChannelBatchTest, AnUnreachableServiceTakesOneCurlRunAndFailsEveryChannel) {
  auto api = make_client();
  const std::uint16_t port = vantorel::test::closed_loopback_port();
  // Makes an environment of its own so that the service root can point at the closed port while
  // curl runs are still counted. The URL policy is built for that same port, so the failure comes
  // from connecting and not from the policy.
  auto env = std::make_shared<kick::KickEnvironment>(server.environment(curl.program()));
  env->web_root = fmt::format("http://127.0.0.1:{}", port);
  env->url_policy = vantorel::test::loopback::policy(port);
  api->env = env;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back(fmt::format("ch{}", i));

  auto results = fetch(*api, names);

  EXPECT_EQ(curl.runs(), 1u);
  ASSERT_EQ(results.size(), names.size());
  for (const auto& [slug, outcome] : results) {
    ASSERT_FALSE(outcome.has_value()) << slug;
    EXPECT_EQ(outcome.error().kind(), AppError::Kind::Network) << slug;
  }
}

// "ghost" fails in the batch and then on both single-lookup paths before it counts as not found.
// Its failure leaves "here" untouched, and the error names the lower-case slug, not the "Ghost"
// that was asked for.
TEST_F(ChannelBatchTest, AMissingChannelIsAnEntryOfItsOwn) {
  server.answer(v2("here"), FakeAnswer::json(channel_body(1, "here")));
  server.answer(v2("ghost"), FakeAnswer::json(R"({"message":"Not Found"})", 404));
  server.answer(v1("ghost"), FakeAnswer::json(R"({"message":"Not Found"})", 404));
  auto api = make_client();
  auto results = fetch(*api, {"here", "Ghost", ".."});
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results.at("here").has_value());
  ASSERT_FALSE(results.at("ghost").has_value());
  EXPECT_EQ(results.at("ghost").error().kind(), AppError::Kind::ChannelNotFound);
  EXPECT_EQ(results.at("ghost").error().display_text(), "Kanal bulunamad\xC4\xB1: ghost");
  // A slug of dots names no channel and is never put into a URL.
  ASSERT_FALSE(results.at("..").has_value());
  EXPECT_EQ(results.at("..").error().kind(), AppError::Kind::ChannelNotFound);
  // A dot written as %2E would be the encoded form of the ".." slug, so no request may carry it.
  for (const RecordedRequest& r : server.requests()) EXPECT_EQ(r.target.find("%2E"), std::string::npos) << r.target;
}

TEST_F(ChannelBatchTest, NoMoreThanTenSingleLookupsRunAtOnce) {
  // The batch reads "{}" for every channel; the single lookups find nothing on
  // the first path and are held on the second, which the batch never asks.
  // The hold outlasts the spread of 25 curl start-ups, so that without the
  // limit far more than ten would overlap there.
  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i) {
    const std::string slug = fmt::format("ch{}", i);
    // Each channel takes three requests: this answer for the batch, the 404 for the single
    // lookup's first path, and the slow answer on v1.
    server.answer_once(v2(slug), FakeAnswer::json("{}"));
    server.answer(v2(slug), FakeAnswer::json("{}", 404));
    FakeAnswer slow = FakeAnswer::json(channel_body(i, slug));
    slow.delay = 300ms;
    server.answer(v1(slug), slow);
    names.push_back(slug);
  }
  auto api = make_client();
  auto results = fetch(*api, names);
  ASSERT_EQ(results.size(), 25u);
  for (const auto& [slug, outcome] : results) EXPECT_TRUE(outcome.has_value()) << slug;

  // Counts only v1 requests, because the batch's own v2 requests may overlap freely and would blur
  // the figure.
  const auto second_path = [](const RecordedRequest& r) { return r.path().starts_with("/api/v1/"); };
  const std::size_t most = server.max_in_flight(second_path);
  EXPECT_LE(most, 10u);
  // Lookups made one after another would also stay within ten, so this lower bound shows that the
  // limit was really put to use.
  EXPECT_GE(most, 2u) << "the single lookups did not overlap";
  std::size_t second_path_requests = 0;
  for (const RecordedRequest& r : server.requests()) second_path_requests += second_path(r) ? 1 : 0;
  // Every channel must have reached the slow path, or the peak above would say little about the
  // limit.
  EXPECT_EQ(second_path_requests, 25u);
}

}  // namespace

}  // namespace channel_batch_test
