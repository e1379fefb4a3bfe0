/*
 * These tests fix how live-channel cards are read from listing bodies, filtered, merged, sorted or
 * shuffled, and finally served as commands. The parser, the URL builders, the seed and the shuffle
 * are checked as plain functions on literal inputs. DiscoveryTest then runs the two list calls
 * against a fake HTTP server, with a fixed clock and counter so that the shuffle can be repeated.
 * DispatchedDiscoveryTest sends the same calls by command name through a dispatcher and a real
 * runtime. In both fixtures the server's answers must be set before the call, and the recorded
 * requests are read after it.
 */
#include "services/kick_api/discovery.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "commands/channel.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "support/fake_kick_api.hpp"
#include "support/run_async.hpp"

namespace discovery_test {

namespace {

namespace kick = vantorel::services::kick_api;
namespace app = vantorel::app;
using vantorel::core::AppError;
using vantorel::core::FakeClock;
using vantorel::services::config::ChannelCard;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using Json = nlohmann::json;
using Kind = AppError::Kind;
using namespace std::chrono_literals;

// This target has no query, so the same string serves both to register an answer and to count
// requests.
constexpr const char* kFeaturedPath = "/stream/featured-livestreams/tr";
// Answers are registered under the whole target, query included, while the tests count requests
// for this listing by its bare path, "/stream/livestreams/tr".
constexpr const char* kTopTarget = "/stream/livestreams/tr?page=1&limit=28&sort=desc&strict=true";

// The limit of 32 differs from the 28 in kTopTarget, so an answer registered for a small page
// cannot be served to the top list.
std::string small_target(int page) {
  return fmt::format("/stream/livestreams/tr?page={}&limit=32&sort=desc&strict=true", page);
}

// One Turkish live listing entry.
Json entry(const std::string& slug, std::int64_t viewers, const std::string& title = "") {
  // There is no is_live member here, which the parser accepts. The title derived from the slug
  // lets a test see which of two entries with the same slug was kept, as long as one of them is
  // given a title of its own.
  return Json{{"language", "tr"},
              {"viewer_count", viewers},
              {"session_title", title.empty() ? "title of " + slug : title},
              {"channel", {{"slug", slug}}}};
}

// Serialises the entries under "data", so that the code under test parses real text rather than a
// ready JSON value.
std::string listing(const std::vector<Json>& entries) { return Json{{"data", entries}}.dump(); }

// Keeps the order of the cards and drops nothing, so comparing its result checks order, count and
// duplicates at once.
std::vector<std::string> names(const std::vector<ChannelCard>& cards) {
  std::vector<std::string> out;
  for (const auto& card : cards) out.push_back(card.channel_name);
  return out;
}

// A bare discovery card with the fixed values of every such card.
ChannelCard bare_card(const std::string& name) {
  // Fields not set here keep their defaults. A whole-card comparison with this value therefore
  // also proves that the parser filled in nothing else.
  ChannelCard card;
  card.channel_name = name;
  card.is_live = true;
  card.group_name = "TR Top 12";
  return card;
}

// Most fields have a rival that must lose: viewer_count 321 beats viewers 5, the first category
// beats the second, profilepic beats profile_pic, and start_time beats created_at. The slug
// "@Kanal" loses its at-sign and its capital, the URLs lose their outer blanks, and a time without
// a zone is taken as UTC.
TEST(ParseLivestreamCards, AFullEntryFillsEveryField) {
  const std::string body = R"({"data":[{
      "language": "tr", "is_live": true, "session_title": "Akşam yayını",
      "viewer_count": 321, "viewers": 5,
      "categories": [{"name": "Just Chatting"}, {"name": "Other"}],
      "channel": {"slug": "@Kanal", "playback_url": "  https://cdn.example/p.m3u8 ",
                  "user": {"profilepic": "https://img.example/a.png", "profile_pic": "https://img.example/b.png"}},
      "thumbnail": {"src": " https://img.example/t.jpg "},
      "start_time": "2024-03-05 18:04:05", "created_at": "2020-01-01 00:00:00"
  }]})";
  ChannelCard want = bare_card("kanal");
  want.title = "Akşam yayını";
  want.category = "Just Chatting";
  want.viewers = 321;
  want.avatar_url = "https://img.example/a.png";
  want.playback_url = "https://cdn.example/p.m3u8";
  want.thumbnail_url = "https://img.example/t.jpg";
  want.started_at = "2024-03-05T18:04:05+00:00";
  const auto cards = kick::parse_livestream_cards(body);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0], want);
}

// Each case changes one aspect of the smallest accepted entry. The result is then either no card
// at all or a card that equals the expected one in every field.
TEST(ParseLivestreamCards, EntryFiltersAndFieldRules) {
  struct Case {
    const char* name;
    Json entry;
    std::optional<ChannelCard> card;  // nothing: the entry is skipped
  };
  const auto with = [](Json base, const Json& patch) {
    // A merge patch joins nested objects, so patching channel.user leaves channel.slug in place.
    // The base is a copy, which keeps the shared plain entry unchanged from case to case.
    base.merge_patch(patch);
    return base;
  };
  // A Turkish language and a usable slug are all an entry needs; every other member may be
  // missing.
  const Json plain = {{"language", "tr"}, {"channel", {{"slug", "abc"}}}};
  const auto card = [](const std::string& name, auto&& change) {
    ChannelCard c = bare_card(name);
    change(c);
    return c;
  };
  // Built by hand because a merge patch treats null as an order to delete the member. The case
  // needs profilepic present and null, which is different from absent.
  Json null_picture = plain;
  null_picture["channel"]["user"] = {{"profilepic", nullptr}, {"profile_pic", "https://img/b.png"}};
  // Two rules meet here. A bad language or slug drops the entry, while a bad optional field only
  // leaves its default. Fallbacks differ too: a viewer_count of 12.5 or "12" gives way to viewers,
  // but a null profilepic or a numeric start_time ends the search although a usable rival follows.
  // The count 9223372036854775808 is one more than a signed 64-bit integer holds, so it is no
  // integer and viewers stays at its default. A fraction of .5 seconds is written as .500.
  const std::vector<Case> cases = {
      {"the plainest entry", plain, bare_card("abc")},
      {"language in capitals between blanks", with(plain, {{"language", "  TR \t"}}), bare_card("abc")},
      {"language Türkçe", with(plain, {{"language", "Türkçe"}}), bare_card("abc")},
      {"language TÜRKÇE", with(plain, {{"language", "TÜRKÇE"}}), bare_card("abc")},
      {"language Turkish", with(plain, {{"language", "Turkish"}}), bare_card("abc")},
      {"no language", Json{{"channel", {{"slug", "abc"}}}}, std::nullopt},
      {"another language", with(plain, {{"language", "en"}}), std::nullopt},
      {"a language that is not a string", with(plain, {{"language", 1}}), std::nullopt},
      {"a language that only contains tr", with(plain, {{"language", "tr-TR"}}), std::nullopt},
      {"is_live false", with(plain, {{"is_live", false}}), std::nullopt},
      {"is_live true", with(plain, {{"is_live", true}}), bare_card("abc")},
      {"is_live as text", with(plain, {{"is_live", "false"}}), bare_card("abc")},
      {"is_live as 0", with(plain, {{"is_live", 0}}), bare_card("abc")},
      {"a slug with at-signs, blanks and capitals", with(plain, {{"channel", {{"slug", " @@ÇAĞRI_Tv "}}}}),
       bare_card("çağri_tv")},  // root-locale lower case: I becomes i
      {"a slug of blanks and at-signs", with(plain, {{"channel", {{"slug", " @ "}}}}), std::nullopt},
      {"a slug that is not a string", with(plain, {{"channel", {{"slug", 7}}}}), std::nullopt},
      {"no channel", Json{{"language", "tr"}, {"slug", "abc"}}, std::nullopt},
      {"viewer_count not an integer falls back to viewers",
       with(plain, {{"viewer_count", 12.5}, {"viewers", 7}}), card("abc", [](ChannelCard& c) { c.viewers = 7; })},
      {"viewer_count as text falls back to viewers", with(plain, {{"viewer_count", "12"}, {"viewers", 8}}),
       card("abc", [](ChannelCard& c) { c.viewers = 8; })},
      {"viewer_count wins over viewers", with(plain, {{"viewer_count", 3}, {"viewers", 8}}),
       card("abc", [](ChannelCard& c) { c.viewers = 3; })},
      {"a negative count is an integer", with(plain, {{"viewer_count", -3}}),
       card("abc", [](ChannelCard& c) { c.viewers = -3; })},
      {"a count beyond 64 signed bits is no integer", with(plain, {{"viewer_count", 9223372036854775808ull}}),
       bare_card("abc")},
      {"profile_pic when profilepic is absent",
       with(plain, {{"channel", {{"user", {{"profile_pic", "https://img/b.png"}}}}}}),
       card("abc", [](ChannelCard& c) { c.avatar_url = "https://img/b.png"; })},
      {"a null profilepic does not fall back", null_picture, bare_card("abc")},
      {"a blank playback URL is none", with(plain, {{"channel", {{"playback_url", " \n "}}}}), bare_card("abc")},
      {"a blank thumbnail is none", with(plain, {{"thumbnail", {{"src", ""}}}}), bare_card("abc")},
      {"no categories", with(plain, {{"categories", Json::array()}}), bare_card("abc")},
      {"a first category without a name", with(plain, {{"categories", {5, {{"name", "Second"}}}}}),
       bare_card("abc")},
      {"the title must be a string", with(plain, {{"session_title", 5}}), bare_card("abc")},
      {"started_at when there is no start_time", with(plain, {{"started_at", "2024-01-02T03:04:05Z"}}),
       card("abc", [](ChannelCard& c) { c.started_at = "2024-01-02T03:04:05+00:00"; })},
      {"created_at as the last resort", with(plain, {{"created_at", "2024-01-02 03:04:05.5"}}),
       card("abc", [](ChannelCard& c) { c.started_at = "2024-01-02T03:04:05.500+00:00"; })},
      {"the first present time decides even when it is not a string",
       with(plain, {{"start_time", 5}, {"created_at", "2024-01-02 03:04:05"}}), bare_card("abc")},
      {"an unreadable time is none", with(plain, {{"start_time", "yesterday"}}), bare_card("abc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry is wrapped in an explicit one-element array, dumped and parsed again, so each case
    // takes the same path as a server body.
    const auto cards = kick::parse_livestream_cards(Json{{"data", Json::array({c.entry})}}.dump());
    // A skipped entry has no card to compare, so the loop goes on before cards[0] is touched.
    if (!c.card) {
      EXPECT_TRUE(cards.empty());
      continue;
    }
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0], *c.card);
  }
}

// A listing is either a bare array or an object whose "data" is an array. An object under "data",
// an array under another key and text that is not JSON all give an empty list. The parser returns
// a plain vector, so its result alone cannot tell an unreadable body from an empty listing.
TEST(ParseLivestreamCards, EntryListsAndBodies) {
  const Json a = entry("a", 1);
  const Json b = entry("b", 2);
  struct Case {
    std::string body;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {Json{{"data", Json::array({a, b})}}.dump(), {"a", "b"}},
      {Json::array({a, b}).dump(), {"a", "b"}},
      // Duplicates stay; entries that are not objects are skipped.
      {Json::array({a, 5, "x", nullptr, Json::array(), a}).dump(), {"a", "a"}},
      {Json{{"data", {{"x", a}}}}.dump(), {}},
      {Json{{"livestreams", Json::array({a})}}.dump(), {}},
      {"\"text\"", {}},
      {"not json", {}},
      {R"({"data":[)", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(names(kick::parse_livestream_cards(c.body)), c.names);
  }
}

// A default environment points at the public site. The parts after the host are the same targets
// under which the fixtures below register their answers.
TEST(ListingUrls, AreTheServicePaths) {
  kick::KickEnvironment env;
  EXPECT_EQ(kick::featured_livestreams_url(env), "https://kick.com/stream/featured-livestreams/tr");
  EXPECT_EQ(kick::top_livestreams_url(env),
            "https://kick.com/stream/livestreams/tr?page=1&limit=28&sort=desc&strict=true");
  EXPECT_EQ(kick::small_livestreams_page_url(env, 26),
            "https://kick.com/stream/livestreams/tr?page=26&limit=32&sort=desc&strict=true");
}

// ---- the seeded shuffle ----------------------------------------------------------

TEST(ShuffleSeed, RotatesTheCounterAndMixesInTheTime) {
  const auto epoch = std::chrono::system_clock::time_point{};
  // The seed is the counter rotated left by 17 bits, XORed with the nanoseconds since the epoch.
  // At the epoch the time adds nothing, which leaves 0xF372FE94F82B3C6E. Here the time is
  // 1700000000123456789, or 0x17979CFE3D85CD15, and the XOR of the two gives 0xE4E5626AC5AEF17B.
  const auto when = epoch + 1'700'000'000s + 123'456'789ns;
  EXPECT_EQ(kick::shuffle_seed(kick::kShuffleCounterStart, epoch), 0xF372FE94F82B3C6Eull);
  EXPECT_EQ(kick::shuffle_seed(kick::kShuffleCounterStart, when), 0xE4E5626AC5AEF17Bull);
  // Before 1970 a fixed value stands in for the time.
  EXPECT_EQ(kick::shuffle_seed(kick::kShuffleCounterStart, epoch - 1ns), 0xA20E3F23DF0936FBull);
  // A zero state would never move.
  EXPECT_EQ(kick::shuffle_seed(0, epoch), 0x9E3779B97F4A7C15ull);
  // Rotating right by 17 cancels the rotation inside shuffle_seed, so the counter part becomes
  // 1000000000. One second is the same number of nanoseconds, so the XOR is zero and the
  // replacement value must appear, as it does for a zero counter at the epoch.
  EXPECT_EQ(kick::shuffle_seed(std::rotr(std::uint64_t{1'000'000'000}, 17), epoch + 1s), 0x9E3779B97F4A7C15ull);
}

// The expected orders are fixed because the same state must always give the same permutation. The
// long state is the seed computed in the test above. With two cards there is one decision to make:
// state 1 leaves them in place and state 2 swaps them. Lists of one card or none must come back
// unchanged.
TEST(ShuffleCards, FisherYatesWithXorshiftStar) {
  struct Case {
    std::vector<std::string> in;
    std::uint64_t state;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "c", "d", "e", "f", "g"}, 0xE4E5626AC5AEF17Bull, {"f", "d", "c", "g", "e", "b", "a"}},
      {{"a", "b", "c", "d", "e", "f", "g"}, 1, {"a", "e", "c", "b", "d", "g", "f"}},
      {{"a", "b", "c"}, 0xE4E5626AC5AEF17Bull, {"c", "b", "a"}},
      {{"a", "b"}, 1, {"a", "b"}},
      {{"a", "b"}, 2, {"b", "a"}},
      {{"a"}, 1, {"a"}},
      {{}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} cards, state {:x}", c.in.size(), c.state));
    std::vector<ChannelCard> cards;
    for (const auto& name : c.in) cards.push_back(bare_card(name));
    kick::shuffle_cards(cards, c.state);
    EXPECT_EQ(names(cards), c.out);
  }
}

// ---- the lists, against the fake API ----------------------------------------------

class DiscoveryTest : public ::testing::Test {
 protected:
  // Points the client at the fake server before a test can make a request, so all its traffic is
  // answered and recorded there.
  DiscoveryTest() { api.env = server.shared_environment(); }

  // Blocks until the coroutine has finished, so a test can read the server's request record
  // straight afterwards.
  vantorel::core::Result<std::vector<ChannelCard>> top(std::size_t size) {
    return vantorel::test::run_async(kick::top_tr_channels(api, size), 2);
  }
  // Passes the fixture's own clock and counter by address. The counter moves on with each call in
  // a test, and the clock stays where it was set.
  vantorel::core::Result<std::vector<ChannelCard>> small_result(std::size_t size) {
    return vantorel::test::run_async(kick::small_tr_channels(api, size, {&clock, &counter}), 2);
  }
  // For tests that expect success. A failure is reported with its text and turned into an empty
  // list, so the caller's next checks do not read a missing value. The error is evaluated only
  // when the check fails, since a successful result has none.
  std::vector<ChannelCard> small(std::size_t size) {
    auto cards = small_result(size);
    EXPECT_TRUE(cards.has_value()) << cards.error().display_text();
    return cards.value_or(std::vector<ChannelCard>{});
  }
  // Sorted, so comparisons cover which targets were asked and how often but do not depend on the
  // order of arrival.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : server.requests()) out.push_back(request.target);
    std::sort(out.begin(), out.end());
    return out;
  }

  FakeKickApi server;
  kick::KickApiClient api;
  // A whole number of seconds, fixed so that the seed and therefore the expected shuffle order are
  // known in advance.
  FakeClock clock{std::chrono::system_clock::time_point{} + 1'700'000'000s};
  // Starts at a value other than zero so that tests can tell how many calls took a number from it.
  std::atomic<std::uint64_t> counter{41};
};

// The featured listing alone holds 30 Turkish cards with 0 to 29 viewers, so the best twelve are
// c29 down to c18. The English entry with 1000 viewers would come first if it were not filtered
// out. The second listing has an answer ready, so asking it by mistake would show both in the
// count and in the names.
TEST_F(DiscoveryTest, TopListStopsAtTheFeaturedListingWhenItIsEnough) {
  std::vector<Json> entries;
  for (int i = 0; i < 30; ++i) entries.push_back(entry(fmt::format("c{:02}", i), i));
  entries.push_back(Json{{"language", "en"}, {"viewer_count", 1000}, {"channel", {{"slug", "english"}}}});
  server.answer(kFeaturedPath, FakeAnswer::json(listing(entries)));
  server.answer(kTopTarget, FakeAnswer::json(listing({entry("never", 5000)})));

  auto twelve = top(12);
  ASSERT_TRUE(twelve.has_value()) << twelve.error().display_text();
  EXPECT_EQ(names(*twelve), (std::vector<std::string>{"c29", "c28", "c27", "c26", "c25", "c24", "c23", "c22", "c21",
                                                       "c20", "c19", "c18"}));
  EXPECT_EQ(server.count("/stream/livestreams/tr"), 0u);

  // The size is held between 1 and 24: asking for 0 gives the single best card, and asking for
  // 1000 gives 24 of the 30. Even the largest size is met by the featured cards, so the second
  // listing stays unasked.
  auto none_asked = top(0);
  ASSERT_TRUE(none_asked.has_value());
  EXPECT_EQ(names(*none_asked), std::vector<std::string>{"c29"});
  auto many_asked = top(1000);
  ASSERT_TRUE(many_asked.has_value());
  EXPECT_EQ(many_asked->size(), 24u);
  EXPECT_EQ(server.count("/stream/livestreams/tr"), 0u);
}

// The first card of a name wins, before sorting. Featured gives a with 10 and b with 50, and its
// second a with 999 is dropped. The listing adds c with 50 and d with 5, while its b with 99 is
// dropped. Sorting by viewers keeps ties in order of arrival, which gives b, c, a, d. Two featured
// cards are fewer than twelve, so the second listing is asked.
TEST_F(DiscoveryTest, TopListAddsTheSortedListingAndKeepsFeaturedCardsFirst) {
  server.answer(kFeaturedPath, FakeAnswer::json(listing({entry("a", 10), entry("b", 50, "featured b"),
                                                         entry("a", 999, "featured again")})));
  server.answer(kTopTarget, FakeAnswer::json(listing({entry("b", 99, "listed b"), entry("c", 50), entry("d", 5)})));
  auto cards = top(12);
  ASSERT_TRUE(cards.has_value()) << cards.error().display_text();
  EXPECT_EQ(names(*cards), (std::vector<std::string>{"b", "c", "a", "d"}));
  EXPECT_EQ((*cards)[0].title, "featured b");
  EXPECT_EQ((*cards)[2].viewers, 10);
  EXPECT_EQ(targets(), (std::vector<std::string>{kFeaturedPath, kTopTarget}));
}

// The second listing could supply a card, but a featured listing that cannot be read ends the call
// with its own error instead of a partial list.
TEST_F(DiscoveryTest, TopListFailsWhenTheFeaturedListingFailsTwice) {
  server.answer(kFeaturedPath, FakeAnswer::json(R"({"message":"Not Found"})", 404));
  server.answer(kTopTarget, FakeAnswer::json(listing({entry("a", 10)})));
  auto cards = top(12);
  ASSERT_FALSE(cards.has_value());
  EXPECT_EQ(cards.error().kind(), Kind::General);
  EXPECT_EQ(cards.error().message(), "Kick yanıtı HTTP 404");
  // Once through curl_get, once through the text fetch; the second listing is never asked.
  EXPECT_EQ(targets(), (std::vector<std::string>{kFeaturedPath, kFeaturedPath}));
}

// The 503 is used up by the first request, and the next one to the same path gets the lasting
// answer. One card is too few for twelve, so the second listing is tried as well; its failure does
// not cost the card already found.
TEST_F(DiscoveryTest, TopListFallsBackToTheTextFetchAndIgnoresAFailingSecondListing) {
  server.answer_once(kFeaturedPath, FakeAnswer::json("{}", 503));
  server.answer(kFeaturedPath, FakeAnswer::json(listing({entry("a", 10)})));
  server.answer(kTopTarget, FakeAnswer::json("oops", 500));
  auto cards = top(12);
  ASSERT_TRUE(cards.has_value()) << cards.error().display_text();
  EXPECT_EQ(names(*cards), std::vector<std::string>{"a"});
  EXPECT_EQ(server.count(kFeaturedPath), 2u);
  // The second listing was tried both ways, and its failure dropped.
  EXPECT_EQ(server.count("/stream/livestreams/tr"), 2u);
}

// The window is 5 to 30 viewers with both ends included, so four and thirtyone fall out. The
// second "five" has a count inside the window but repeats a name, so the card from page 2 stays.
// The unreadable page 8 and the pages without an answer add nothing and do not fail the call.
TEST_F(DiscoveryTest, SmallListKeepsTheViewerWindowOncePerNameAndShufflesWithTheSeed) {
  server.answer(small_target(2), FakeAnswer::json(listing({entry("four", 4), entry("five", 5), entry("thirty", 30),
                                                           entry("thirtyone", 31)})));
  server.answer(small_target(5), FakeAnswer::json(listing({entry("five", 10, "again"), entry("ten", 10)})));
  server.answer(small_target(26), FakeAnswer::json(listing({entry("twenty", 20)})));
  server.answer(small_target(8), FakeAnswer::json("<html>not json</html>"));

  const auto cards = small(15);
  // Kept in page order: five, thirty, ten, twenty; shuffled with counter 41
  // and the clock at 1 700 000 000 s.
  EXPECT_EQ(names(cards), (std::vector<std::string>{"five", "ten", "thirty", "twenty"}));
  EXPECT_EQ(cards[0].viewers, 5);
  EXPECT_EQ(cards[0].title, "title of five");
  // One call takes one number, however many pages it reads.
  EXPECT_EQ(counter.load(), 42u);

  std::vector<std::string> want;
  // These ten pages are asked exactly once each. A page that fails is not tried a second time,
  // unlike a listing of the top list.
  for (int page : {2, 5, 8, 11, 14, 17, 20, 22, 24, 26}) want.push_back(small_target(page));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(targets(), want);
}

// The counts 5 + i % 26 run from 5 to 30, so all 40 entries lie inside the window and only the
// size limits the result. A size of 0 is raised to 1 and a size of 1000 is lowered to 30. The
// three calls move the counter from 41 to 44.
TEST_F(DiscoveryTest, SmallListCutsToTheSize) {
  std::vector<Json> entries;
  for (int i = 0; i < 40; ++i) entries.push_back(entry(fmt::format("s{:02}", i), 5 + i % 26));
  server.answer(small_target(11), FakeAnswer::json(listing(entries)));

  const auto fifteen = small(15);
  ASSERT_EQ(fifteen.size(), 15u);
  const std::vector<std::string> picked = names(fifteen);
  const std::set<std::string> distinct(picked.begin(), picked.end());
  EXPECT_EQ(distinct.size(), 15u);
  EXPECT_EQ(small(0).size(), 1u);
  EXPECT_EQ(small(1000).size(), 30u);
  // Each call takes its own counter value.
  EXPECT_EQ(counter.load(), 44u);
}

// A page that answers with a listing, even with no channel in the window,
// makes an empty list; when not one page gives a listing, the list could not
// be read: a failure, not "nobody streams".
TEST_F(DiscoveryTest, SmallListFailsOnlyWhenNoPageAnswered) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, FakeAnswer>> answers;  // the other pages answer 404
    bool fails;
    std::size_t cards;
  };
  const std::vector<Case> cases = {
      {"every page answers 500 (with an error body)", {}, true, 0},
      {"one page answers 200 with an HTML page, the others 500", {{14, FakeAnswer::json("<html>Bakım</html>")}}, true,
       0},
      {"one page answers, with nobody in the viewer window", {{14, FakeAnswer::json(listing({entry("big", 500)}))}},
       false, 0},
      {"one page answers, another 500", {{14, FakeAnswer::json(listing({entry("small", 9)}))}}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server outlives the single case, so each round first sets all ten pages back to a
    // failure. The case's own answers come after that and replace the failure for their pages.
    for (int page : {2, 5, 8, 11, 14, 17, 20, 22, 24, 26}) server.answer(small_target(page), FakeAnswer::json("{}", 500));
    for (const auto& [page, answer] : c.answers) server.answer(small_target(page), answer);
    const auto cards = small_result(15);
    // Stops the test on a mismatch, because the branches below read the error or the value and
    // only one of them exists.
    ASSERT_EQ(!cards.has_value(), c.fails);
    if (c.fails) {
      EXPECT_EQ(cards.error().display_text(), AppError::general("Kick ufak yayıncı listesi alınamadı").display_text());
    } else {
      EXPECT_EQ(cards->size(), c.cards);
    }
  }
}

// ---- the commands ---------------------------------------------------------------

TEST(ChannelCommands, CardsJsonKeepsTheFieldOrder) {
  // Compares the dumped text, since a parsed value would not show the order of the keys. Missing
  // optional fields are written as null, and unset texts as empty strings. The configuration's own
  // writer must give the same text.
  ChannelCard card = bare_card("x");
  card.viewers = 7;
  card.started_at = "2024-01-02T03:04:05+00:00";
  EXPECT_EQ(vantorel::commands::channel::cards_json({card}).dump(),
            R"([{"channel_name":"x","is_live":true,"title":"","category":"","viewers":7,"verified":false,)"
            R"("avatar_url":"","group_name":"TR Top 12","is_playing":false,"chatroom_id":null,"playback_url":null,)"
            R"("thumbnail_url":null,"started_at":"2024-01-02T03:04:05+00:00","checked_at":null,"status_unknown":false}])");
  EXPECT_EQ(vantorel::services::config::cards_to_json({card}),
            vantorel::commands::channel::cards_json({card}).dump());
}

class DispatchedDiscoveryTest : public ::testing::Test {
 protected:
  // Only the Kick client is put into the state; the rest of it stays at its defaults, which is
  // enough for the two listing commands.
  DispatchedDiscoveryTest() {
    auto api = std::make_shared<kick::KickApiClient>();
    api->env = server.shared_environment();
    state->kick_api = api;
  }
  // The dispatcher is destroyed before the runtime, as it is declared later. Stopping the runtime
  // first keeps its tasks from running while these members go away.
  ~DispatchedDiscoveryTest() override { runtime.stop(); }

  // Turns the callback into a blocking call and returns the success flag with the value. The name
  // must be one that the dispatcher takes: a refused name gets no reply, and the wait would not
  // end.
  std::pair<bool, Json> call(const std::string& name) {
    std::promise<std::pair<bool, Json>> answered;
    auto future = answered.get_future();
    EXPECT_TRUE(dispatcher.invoke(name, "{}", [&answered](bool ok, Json value) {
      answered.set_value({ok, std::move(value)});
    }));
    return future.get();
  }

  FakeKickApi server;
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  vantorel::core::AsyncRuntime runtime{2, 2};
  // Declared last because it refers to the runtime and its callback reads state. The context
  // carries nothing but the state, so a command that needs another record would be refused.
  app::Dispatcher dispatcher{runtime, [this] { return app::CommandContext{state, nullptr, nullptr}; }};
};

// The featured card has 10 viewers and the listed one 20, so the answer puts b first although a
// was fetched first. The targets are compared unsorted here, which also fixes that the featured
// listing is asked before the other.
TEST_F(DispatchedDiscoveryTest, TopCommandAsksBothListingsAndAnswersCards) {
  server.answer(kFeaturedPath, FakeAnswer::json(listing({entry("a", 10)})));
  server.answer(kTopTarget, FakeAnswer::json(listing({entry("b", 20)})));
  const auto [ok, value] = call("get_top_tr_channels");
  ASSERT_TRUE(ok) << value.dump();
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(value[0]["channel_name"], "b");
  EXPECT_EQ(value[0]["group_name"], "TR Top 12");
  EXPECT_EQ(value[1]["viewers"], 10);
  std::vector<std::string> seen;
  for (const auto& request : server.requests()) seen.push_back(request.target);
  EXPECT_EQ(seen, (std::vector<std::string>{kFeaturedPath, kTopTarget}));
}

// With no answers registered the fake server replies 404. The error reaches the caller as one
// string, the display text, and not as an object.
TEST_F(DispatchedDiscoveryTest, TopCommandFailsWithTheListingErrorText) {
  const auto [ok, value] = call("get_top_tr_channels");
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, Json(AppError::general("Kick yanıtı HTTP 404").display_text()));
}

TEST_F(DispatchedDiscoveryTest, SmallCommandAsksTheTenPagesAndFailsWhenAllFail) {
  const auto [ok, value] = call("get_small_tr_channels");
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, Json(AppError::general("Kick ufak yayıncı listesi alınamadı").display_text()));
  // A multiset ignores the order of the requests but keeps repeats, so asking a page twice would
  // fail the comparison just as leaving one out would.
  std::multiset<std::string> seen;
  for (const auto& request : server.requests()) seen.insert(request.target);
  std::multiset<std::string> want;
  for (int page : {2, 5, 8, 11, 14, 17, 20, 22, 24, 26}) want.insert(small_target(page));
  EXPECT_EQ(seen, want);
}

}  // namespace

}  // namespace discovery_test
