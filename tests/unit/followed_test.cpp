/*
 * Tests reading a Kick follow list, from the JSON of a single page up to fetches that run over
 * many pages. The parser tests feed in literal bodies. The fetch tests script a local fake API
 * whose pages hold up to five entries and are addressed by cursor, then compare the channels, the
 * end state, the cursors requested and the number of curl runs. A first fetch reads the head of
 * the list in batches of four pages; a second one continues from the cursor it returned, in passes
 * of twelve.
 */
#include "services/kick_api/followed.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_kick_api.hpp"
#include "support/run_async.hpp"

namespace followed_test {

namespace {

namespace kick = vantorel::services::kick_api;
using kick::FollowedChannel;
using kick::FollowedFetchEnd;
using vantorel::core::AppError;
using vantorel::test::CountingCurl;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using vantorel::test::RecordedRequest;
using vantorel::test::run_async;

// cursor_of() and target() both build on this path, so the scripted answers and the request log
// agree on it.
constexpr std::string_view kFollowedPath = "/api/v2/channels/followed";
// "Kick oturumu sona ermiş. Yeniden giriş yapın."
const std::string kSessionExpired = "Kick oturumu sona ermi\xC5\x9F. Yeniden giri\xC5\x9F yap\xC4\xB1n.";

// "Takip listesi isteği Kick'in güvenlik politikası tarafından engellendi (HTTP 403)": a refusal by the
// firewall, which signing in again does not mend.
const std::string kBlocked =
    "Takip listesi iste\xC4\x9Fi Kick'in g\xC3\xBCvenlik politikas\xC4\xB1 taraf\xC4\xB1ndan engellendi (HTTP 403)";

// "Takip listesi alınamadı (HTTP <status>)"
std::string list_unavailable(unsigned status) {
  return fmt::format("Takip listesi al\xC4\xB1namad\xC4\xB1 (HTTP {})", status);
}

// ---------------------------------------------------------------------------
// Page parsing

std::optional<FollowedChannel> only_entry(const std::string& element) {
  // Wraps one element in a page of its own. A skipped element and an unreadable page both give
  // nothing, but the unreadable page also fails the test here, so callers may read nothing as
  // "skipped".
  const auto page = kick::parse_followed_page(R"({"channels":[)" + element + "]}");
  EXPECT_TRUE(page.has_value()) << element;
  if (!page) return std::nullopt;
  EXPECT_LE(page->channels.size(), 1u) << element;
  if (page->channels.empty()) return std::nullopt;
  return page->channels.front();
}

TEST(ParseFollowedPage, BodiesThatAreNotPages) {
  // "channels" must be an array at the top level: one nested under "data" does not count, and
  // neither does null or an object. A body that is cut off or has text after its closing brace is
  // refused as a whole.
  for (const char* body : {"", "<html><body>Just a moment...</body></html>", "[]", "\"channels\"", "null", "{}",
                           R"({"channels":null})", R"({"channels":{}})", R"({"channels":"a"})",
                           R"({"data":{"channels":[]}})", R"({"channels":[])", R"({"channels":[]} x)"}) {
    EXPECT_FALSE(kick::parse_followed_page(body).has_value()) << body;
  }
  // White space around the object is allowed, and a page without entries is still a page. That
  // differs from the refused bodies above, which a fetch treats as a missing page.
  const auto empty = kick::parse_followed_page(R"( {"channels":[]} )");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->channels.empty());
  EXPECT_FALSE(empty->next_cursor.has_value());
}

TEST(ParseFollowedPage, SlugSources) {
  struct Case {
    std::string element;
    std::optional<std::string> slug;  // nothing: the element is skipped
  };
  // The sources are tried in the order "channel_slug", "slug", "channel.slug". Null or a value of
  // another type moves on to the next, so 5 and 7 lead to "Deep" and the result "deep". Just the
  // leading at-signs go, so "@a@B" becomes "a@b", and "@@" leaves nothing and skips the element.
  const std::vector<Case> cases = {
      {R"({"channel_slug":"Foo"})", "foo"},
      {R"({"channel_slug":null,"slug":"MiXeD"})", "mixed"},
      {R"({"channel_slug":5,"slug":7,"channel":{"slug":"Deep"}})", "deep"},
      {R"({"slug":"Second","channel":{"slug":"deep"}})", "second"},
      {R"({"channel_slug":"first","slug":"second"})", "first"},
      // Blank or empty "channel_slug" ends the search: the other sources are not tried.
      {R"({"channel_slug":"","slug":"other"})", std::nullopt},
      {R"({"channel_slug":" \t ","channel":{"slug":"other"}})", std::nullopt},
      {R"({"channel_slug":"@@"})", std::nullopt},
      // Trimmed (Unicode white space), leading at-signs removed, lower-cased in full Unicode.
      {"{\"channel_slug\":\"\\u00a0 @@\xC3\x9CNAL \"}", "\xC3\xBCnal"},
      {R"({"channel_slug":"@a@B"})", "a@b"},
      {R"({"channel":{"slug":null}})", std::nullopt},
      {R"({"channel":"abc","slug":null})", std::nullopt},
      {R"({"username":"abc"})", std::nullopt},
      {R"("abc")", std::nullopt},
      {R"(["abc"])", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto entry = only_entry(c.element);
    if (!c.slug) {
      EXPECT_FALSE(entry.has_value()) << c.element;
    } else {
      ASSERT_TRUE(entry.has_value()) << c.element;
      EXPECT_EQ(entry->channel_name, *c.slug) << c.element;
    }
  }
}

TEST(ParseFollowedPage, CursorForms) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string member;  // the "nextCursor" member as written, or "" for none
    std::optional<std::uint64_t> cursor;
  };
  // The same rules hold for a number and for a string of digits, up to 18446744073709551615, the
  // largest 64-bit value; one more gives no cursor instead of wrapping around to 0. In a string
  // one leading plus and leading zeros are allowed, but no white space. 25.0 and 1e2 are whole
  // numbers in value, yet their form is not that of an integer, so they are refused.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {R"("nextCursor":25)", 25},
      {R"("nextCursor":0)", 0},
      {R"("nextCursor":"25")", 25},
      {R"("nextCursor":"+25")", 25},
      {R"("nextCursor":"0025")", 25},
      {R"("nextCursor":"18446744073709551615")", kMax},
      {R"("nextCursor":18446744073709551615)", kMax},
      {R"("nextCursor":"18446744073709551616")", std::nullopt},
      {R"("nextCursor":18446744073709551616)", std::nullopt},
      {R"("nextCursor":"-25")", std::nullopt},
      {R"("nextCursor":-25)", std::nullopt},
      {R"("nextCursor":2.5)", std::nullopt},
      {R"("nextCursor":25.0)", std::nullopt},
      {R"("nextCursor":1e2)", std::nullopt},
      {R"("nextCursor":"1e2")", std::nullopt},
      {R"("nextCursor":" 25")", std::nullopt},
      {R"("nextCursor":"25 ")", std::nullopt},
      {R"("nextCursor":"")", std::nullopt},
      {R"("nextCursor":"+")", std::nullopt},
      {R"("nextCursor":"++5")", std::nullopt},
      {R"("nextCursor":"0x10")", std::nullopt},
      {R"("nextCursor":null)", std::nullopt},
      {R"("nextCursor":true)", std::nullopt},
      {R"("nextCursor":[25])", std::nullopt},
      {R"("nextCursor":{"value":25})", std::nullopt},
  };
  for (const Case& c : cases) {
    // The comma is added together with the member, so the row without one still gives valid JSON.
    const std::string body = R"({"channels":[])" + (c.member.empty() ? "" : "," + c.member) + "}";
    const auto page = kick::parse_followed_page(body);
    // A bad cursor does not spoil the page: the page is still read and just has no next cursor.
    ASSERT_TRUE(page.has_value()) << body;
    EXPECT_EQ(page->next_cursor, c.cursor) << body;
  }
}

TEST(ParseFollowedPage, EntryFieldsAndStartTimes) {
  constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
  constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
  // Start times come out in one form, with a "T" and the offset +00:00. "2024-05-01 18:30:05" has
  // no zone and is taken as UTC, and "2024-05-01T21:30:05+03:00" is moved back three hours; both
  // give t1.
  const std::string t1 = "2024-05-01T18:30:05+00:00";
  const std::string t2 = "2024-05-02T08:00:00+00:00";
  struct Case {
    std::string fields;  // members after "channel_slug":"x"
    FollowedChannel expected;
  };
  const auto live = [](std::optional<std::string> started, std::int64_t viewers = 0) {
    FollowedChannel c;
    c.channel_name = "x";
    c.is_live = true;
    c.started_at = std::move(started);
    c.viewers = viewers;
    return c;
  };
  // started_at stays empty and is_live stays at its default, which is what an entry with no usable
  // fields must look like.
  const auto offline = [](std::int64_t viewers = 0) {
    FollowedChannel c;
    c.channel_name = "x";
    c.viewers = viewers;
    return c;
  };
  FollowedChannel full = live(t1, 1234);
  full.title = "Merhaba";
  full.category = "Just Chatting";
  full.avatar_url = "https://files.example/a.png";

  // A member of the wrong type leaves its field at the default and does not drop the entry.
  // is_live needs a JSON true; the string "true" and the number 1 count as offline. For start
  // times, null passes as absent among the direct members, while inside "livestream" a null
  // "start_time" already ends the search. A viewer count one above the signed 64-bit maximum gives
  // 0, not a clamped or wrapped value.
  const std::vector<Case> cases = {
      {R"("is_live":true,"session_title":"Merhaba","category_name":"Just Chatting","viewer_count":1234,)"
       R"("profile_picture":"https://files.example/a.png","start_time":"2024-05-01 18:30:05")",
       full},
      {R"("session_title":5,"category_name":null,"profile_picture":{},"viewer_count":"12")", offline()},
      // Only a live entry has a start time.
      {R"("is_live":false,"start_time":"2024-05-01 18:30:05")", offline()},
      {R"("is_live":"true","start_time":"2024-05-01 18:30:05")", offline()},
      {R"("is_live":1,"start_time":"2024-05-01 18:30:05")", offline()},
      // The first member present decides; a later valid one is not looked at.
      {R"("is_live":true,"started_at":"2024-05-01T21:30:05+03:00")", live(t1)},
      {R"("is_live":true,"created_at":"2024-05-01T18:30:05Z")", live(t1)},
      {R"("is_live":true,"start_time":"garbage","started_at":"2024-05-01T18:30:05Z")", live(std::nullopt)},
      {R"("is_live":true,"start_time":"2024-05-01T18:30:05Z","livestream":{"start_time":"2024-05-02 08:00:00"})",
       live(t1)},
      // Without a usable direct time, the livestream's first present member is taken.
      {R"("is_live":true,"start_time":null,"livestream":{"start_time":"2024-05-02 08:00:00"})", live(t2)},
      {R"("is_live":true,"start_time":"soon","livestream":{"created_at":"2024-05-02 08:00:00"})", live(t2)},
      {R"("is_live":true,"livestream":{"started_at":"2024-05-02T08:00:00Z"})", live(t2)},
      {R"("is_live":true,"livestream":{"start_time":null,"created_at":"2024-05-02 08:00:00"})", live(std::nullopt)},
      {R"("is_live":true,"livestream":{"start_time":"bad","started_at":"2024-05-02 08:00:00"})",
       live(std::nullopt)},
      {R"("is_live":true,"livestream":"2024-05-02 08:00:00")", live(std::nullopt)},
      {R"("is_live":true,"livestream":null)", live(std::nullopt)},
      // Viewer counts: JSON integers in the signed 64-bit range only.
      {R"("viewer_count":-3)", offline(-3)},
      {R"("viewer_count":9223372036854775807)", offline(kI64Max)},
      {R"("viewer_count":-9223372036854775808)", offline(kI64Min)},
      {R"("viewer_count":9223372036854775808)", offline()},
      {R"("viewer_count":1.5)", offline()},
      {R"("viewer_count":1e3)", offline()},
      {R"("viewer_count":null)", offline()},
  };
  for (const Case& c : cases) {
    const std::string element = R"({"channel_slug":"x",)" + c.fields + "}";
    const auto entry = only_entry(element);
    ASSERT_TRUE(entry.has_value()) << element;
    // These two fields are compared first to give a clearer message; the comparison of the whole
    // entry below covers the other fields as well.
    EXPECT_EQ(entry->is_live, c.expected.is_live) << element;
    EXPECT_EQ(entry->started_at, c.expected.started_at) << element;
    EXPECT_EQ(*entry, c.expected) << element;
  }
}

TEST(ParseFollowedPage, KeepsPageOrderAndRepeats) {
  // The number 7 and the empty slug are skipped without ending the page, and the second "b" stays.
  // Removing repeats is left to the fetches, which see more than one page.
  const auto page = kick::parse_followed_page(
      R"({"nextCursor":"5","channels":[{"channel_slug":"b"},7,{"slug":"A"},{"channel_slug":"b"},{"slug":""}]})");
  ASSERT_TRUE(page.has_value());
  std::vector<std::string> slugs;
  for (const auto& entry : page->channels) slugs.push_back(entry.channel_name);
  EXPECT_EQ(slugs, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(page->next_cursor, 5u);
}

// ---------------------------------------------------------------------------
// Fetching against the fake Kick web API

std::string entry_json(const std::string& slug, bool live) {
  // Doubled braces are how fmt writes a literal brace.
  return fmt::format(R"({{"channel_slug":"{}","is_live":{},"viewer_count":3}})", slug, live ? "true" : "false");
}

std::string page_json(const std::vector<std::string>& entries, std::optional<std::uint64_t> next_cursor) {
  std::string body = R"({"channels":[)";
  // The comma goes before each entry but the first, so a page without entries is still valid JSON.
  for (std::size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + entries[i];
  body += "]";
  if (next_cursor) body += fmt::format(R"(,"nextCursor":{})", *next_cursor);
  return body + "}";
}

// A non-JSON answer (an error or challenge page, a gateway message, nothing).
FakeAnswer text_answer(unsigned status, std::string body) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.content_type = "text/html";
  return answer;
}

std::string slug(std::uint64_t index) { return "ch" + std::to_string(index); }

// Gives nothing for a request that is not a cursor request to the follow list, so callers can use
// it as a filter. The text after the prefix must begin with digits, because std::stoull throws
// otherwise.
std::optional<std::uint64_t> cursor_of(const RecordedRequest& request) {
  const std::string prefix = std::string(kFollowedPath) + "?cursor=";
  if (!request.target.starts_with(prefix)) return std::nullopt;
  return std::stoull(request.target.substr(prefix.size()));
}

std::string target(std::uint64_t cursor) { return fmt::format("{}?cursor={}", kFollowedPath, cursor); }

// A follow list of `size` channels named ch0, ch1, ...; a page holds the
// entries from its cursor on and points to the next page while entries remain.
FakeAnswer list_page(std::uint64_t cursor, std::uint64_t size, const std::function<bool(std::uint64_t)>& live) {
  std::vector<std::string> entries;
  // With 23 channels the page at 20 holds ch20 to ch22, and a page at 25 is valid but empty.
  for (std::uint64_t i = cursor; i < size && i < cursor + 5; ++i) entries.push_back(entry_json(slug(i), live(i)));
  std::optional<std::uint64_t> next;
  // The comparison is strict: with 20 channels the page at 15 is the last one, since nothing would
  // be left for a page at 20.
  if (cursor + 5 < size) next = cursor + 5;
  return FakeAnswer::json(page_json(entries, next));
}

std::vector<std::string> names(const std::vector<FollowedChannel>& channels) {
  std::vector<std::string> out;
  for (const auto& c : channels) out.push_back(c.channel_name);
  return out;
}

// The end is not included: names_range(0, 3) is ch0, ch1, ch2. cursors_step below does include its
// end.
std::vector<std::string> names_range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::string> out;
  for (std::uint64_t i = from; i < to; ++i) out.push_back(slug(i));
  return out;
}

// Cursors five apart, the size of a page, with both ends included: cursors_step(0, 15) gives 0, 5,
// 10, 15, the four pages of one batch.
std::vector<std::uint64_t> cursors_step(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t c = from; c <= to; c += 5) out.push_back(c);
  return out;
}

// Connects a client to the fake server through a curl program that counts its runs. One run can
// carry a whole batch of requests, so the tests check runs and requested cursors separately.
class FollowedFetch : public ::testing::Test {
 protected:
  FollowedFetch() {
    api.env = server.shared_environment(curl.program());
    // These values are repeated in expect_every_request_signed_in(), so a change here needs the
    // same change there.
    credentials.token = "tok-123";
    credentials.xsrf = "xsrf-456";
    credentials.cookies = "session=abc";
    credentials.user_agent = "VantorelTest/1";
  }

  void serve_list(std::uint64_t size, std::function<bool(std::uint64_t)> live = [](std::uint64_t) { return true; }) {
    // The values are captured by copy because the server keeps the function and calls it after
    // serve_list() has returned.
    serve([size, live](std::uint64_t cursor) { return list_page(cursor, size, live); });
  }

  void serve(std::function<FakeAnswer(std::uint64_t)> page) {
    // Answers the targets that have no scripted answer of their own, so a test can replace a
    // single page with server.answer() or answer_once() and leave the rest of the list as it is.
    server.answer_others([page = std::move(page)](const RecordedRequest& request) {
      if (const auto cursor = cursor_of(request)) return page(*cursor);
      // A request to another path, or one without a cursor, gets a 404 and so shows up as a failed
      // fetch.
      return FakeAnswer::json(R"({"message":"Not Found"})", 404);
    });
  }

  vantorel::core::Result<kick::FollowedList> first_pages() {
    return run_async(kick::fetch_followed_first_pages(api, credentials), 2);
  }

  kick::FollowedRemaining remaining(std::uint64_t start, std::size_t limit) {
    return run_async(kick::fetch_followed_remaining(api, credentials, start, limit), 2);
  }

  // Requested cursors, sorted (the pages of one batch come in any order).
  std::vector<std::uint64_t> requested_cursors() const {
    std::vector<std::uint64_t> out;
    for (const auto& request : server.requests()) {
      if (const auto cursor = cursor_of(request)) out.push_back(*cursor);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The credentials must go along with each request of a batch, not just with its first one; the
  // log holds one record per request.
  void expect_every_request_signed_in() const {
    for (const auto& request : server.requests()) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(request.header("Authorization"), "Bearer tok-123") << request.target;
      EXPECT_EQ(request.header("X-XSRF-TOKEN"), "xsrf-456") << request.target;
      EXPECT_EQ(request.header("Cookie"), "session=abc") << request.target;
      EXPECT_EQ(request.header("User-Agent"), "VantorelTest/1") << request.target;
    }
  }

  FakeKickApi server;
  CountingCurl curl;
  kick::KickApiClient api;
  kick::KickCredentials credentials;
};

TEST_F(FollowedFetch, ShortListIsCompleteAfterItsFirstPage) {
  serve_list(3);
  const auto list = first_pages();
  ASSERT_TRUE(list.has_value()) << list.error().display_text();
  EXPECT_EQ(names(list->channels), names_range(0, 3));
  EXPECT_TRUE(list->complete);
  EXPECT_FALSE(list->next_cursor.has_value());
  EXPECT_EQ(curl.runs(), 1u);
  // All four pages of the batch are requested at once, before it is known that the first page ends
  // the list. The three empty pages after it add nothing.
  EXPECT_EQ(requested_cursors(), cursors_step(0, 15));
  expect_every_request_signed_in();
}

// Four full pages give ch0 to ch19, all of them live, and the last one points to 20. The fetch
// then runs a second batch from 20 to 35, where the page at 20 ends the list with ch22.
TEST_F(FollowedFetch, TwentyThreeLiveChannelsTakeTheSecondBatch) {
  serve_list(23);
  const auto list = first_pages();
  ASSERT_TRUE(list.has_value()) << list.error().display_text();
  EXPECT_EQ(names(list->channels), names_range(0, 23));
  EXPECT_TRUE(list->complete);
  EXPECT_FALSE(list->next_cursor.has_value());
  EXPECT_EQ(curl.runs(), 2u);
  EXPECT_EQ(requested_cursors(), cursors_step(0, 35));
  expect_every_request_signed_in();
}

TEST_F(FollowedFetch, OfflineTwentiethChannelLeavesTheRestToTheRemainingFetch) {
  // ch19 is the last entry of the first batch. With it offline the second batch is not run,
  // although three channels remain.
  serve_list(23, [](std::uint64_t i) { return i != 19; });
  const auto list = first_pages();
  ASSERT_TRUE(list.has_value()) << list.error().display_text();
  EXPECT_EQ(names(list->channels), names_range(0, 20));
  EXPECT_FALSE(list->complete);
  EXPECT_EQ(list->next_cursor, 20u);
  EXPECT_EQ(curl.runs(), 1u);
  EXPECT_EQ(requested_cursors(), cursors_step(0, 15));

  // Clears the request log but not the run counter, so the cursors below belong to the second
  // fetch alone while the runs still add up to two.
  server.clear_requests();
  const auto rest = remaining(*list->next_cursor, 500);
  EXPECT_EQ(names(rest.channels), names_range(20, 23));
  EXPECT_EQ(rest.end, FollowedFetchEnd::EndOfList);
  EXPECT_TRUE(rest.ended_normally());
  EXPECT_EQ(curl.runs(), 2u);
  // One pass of the remaining fetch asks for twelve pages, here 20 to 75, even though the page at
  // 20 is already the last.
  EXPECT_EQ(requested_cursors(), cursors_step(20, 75));
  expect_every_request_signed_in();
}

TEST_F(FollowedFetch, FullSecondBatchLeavesTheListOpenAtItsLastCursor) {
  serve_list(100);
  const auto list = first_pages();
  ASSERT_TRUE(list.has_value()) << list.error().display_text();
  // Two batches of four pages with five entries each give 40 channels. There is no third batch, so
  // the list stays open and the caller goes on from cursor 40.
  EXPECT_EQ(names(list->channels), names_range(0, 40));
  EXPECT_FALSE(list->complete);
  EXPECT_EQ(list->next_cursor, 40u);
}

TEST_F(FollowedFetch, MissingPageEndsTheHeadThereAndTheRestIsReadFromIt) {
  // Without the page at 5, a short page at 10 must not make the list look complete.
  serve_list(13);
  // Answered once only: the batch uses up the error, and the remaining fetch below then gets the
  // real page at 5.
  server.answer_once(target(5), text_answer(500, "<html>oops</html>"));
  const auto list = first_pages();
  ASSERT_TRUE(list.has_value()) << list.error().display_text();
  EXPECT_EQ(names(list->channels), names_range(0, 5));
  EXPECT_FALSE(list->complete);
  // The cursor of the missing page itself, so that the next fetch tries it again.
  EXPECT_EQ(list->next_cursor, 5u);
  EXPECT_EQ(curl.runs(), 1u);

  const auto rest = remaining(*list->next_cursor, 500);
  EXPECT_EQ(names(rest.channels), names_range(5, 13));
  EXPECT_TRUE(rest.ended_normally());
}

TEST_F(FollowedFetch, MissingPageInTheSecondBatchEndsTheList) {
  serve_list(33);
  // The status is 200, but the body is not a page, so it counts as missing just as an error status
  // does.
  server.answer(target(25), text_answer(200, "<html>challenge</html>"));
  const auto list = first_pages();
  ASSERT_TRUE(list.has_value()) << list.error().display_text();
  // The first batch and the page at 20 are kept. The page at 30 was fetched in the same batch but
  // lies behind the gap, so it is dropped.
  EXPECT_EQ(names(list->channels), names_range(0, 25));
  EXPECT_FALSE(list->complete);
  EXPECT_EQ(list->next_cursor, 25u);
  EXPECT_EQ(curl.runs(), 2u);
}

TEST_F(FollowedFetch, UnreadableFirstPageFallsBackToOneRequestThatCanFail) {
  struct Case {
    FakeAnswer answer;
    std::string message;
  };
  // 401 is the one status reported as an expired session. 403 is reported as blocked whether its
  // body is JSON or HTML, and other answers that are not pages name their status, even a 200 or a
  // 204.
  const std::vector<Case> cases = {
      {FakeAnswer::json(R"({"message":"Unauthenticated."})", 401), kSessionExpired},
      {FakeAnswer::json(R"({"message":"Forbidden"})", 403), kBlocked},
      {FakeAnswer::json(R"({"error":"Request blocked by security policy."})", 403), kBlocked},
      {text_answer(403, "<html>Attention Required!</html>"), kBlocked},
      {text_answer(500, "<html>error</html>"), list_unavailable(500)},
      {FakeAnswer::json(R"({"message":"Not Found"})", 404), list_unavailable(404)},
      // A 2xx answer that is not a page is an error, never an empty complete list.
      {text_answer(200, "<html>Just a moment...</html>"),
       list_unavailable(200)},
      {FakeAnswer::json(R"({"data":[]})", 200), list_unavailable(200)},
      {text_answer(204, ""), list_unavailable(204)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " / " + c.answer.body);
    server.clear_requests();
    serve_list(23);
    // A standing answer, so both the batch and the single request after it get the same failure.
    server.answer(target(0), c.answer);
    const auto list = first_pages();
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().kind(), AppError::Kind::General);
    EXPECT_EQ(list.error().message(), c.message);
    // The batch's request for the first page and the single request after it.
    EXPECT_EQ(server.count(kFollowedPath), 5u);
    const auto cursors = requested_cursors();
    EXPECT_EQ(std::count(cursors.begin(), cursors.end(), 0u), 2);
    expect_every_request_signed_in();
  }
}

TEST_F(FollowedFetch, FallbackPageGivesTheListWithoutLookingAtItsSize) {
  // "a" comes twice and "B" has a capital letter: the result must be a, b, with the first "a",
  // which is live, kept over the later offline one.
  const std::string page = page_json({entry_json("a", true), entry_json("B", false), entry_json("a", false)}, 5);
  serve_list(23);
  // The one-shot answer is used first and makes the batch fail on its first page; the fallback
  // request then gets the standing answer set below.
  server.answer_once(target(0), text_answer(502, "bad gateway"));
  server.answer(target(0), FakeAnswer::json(page));
  const auto list = first_pages();
  ASSERT_TRUE(list.has_value()) << list.error().display_text();
  EXPECT_EQ(names(list->channels), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(list->channels.front().is_live);
  // One page with three entries looks short, but its next cursor decides, so the list is open.
  EXPECT_FALSE(list->complete);
  EXPECT_EQ(list->next_cursor, 5u);
  EXPECT_EQ(curl.runs(), 2u);
  expect_every_request_signed_in();

  server.answer_once(target(0), text_answer(502, "bad gateway"));
  // Replaces the standing page with one that has no next cursor; this time the same path gives a
  // complete list.
  server.answer(target(0), FakeAnswer::json(page_json({entry_json("a", true)}, std::nullopt)));
  const auto last = first_pages();
  ASSERT_TRUE(last.has_value()) << last.error().display_text();
  EXPECT_EQ(names(last->channels), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(last->complete);
  EXPECT_FALSE(last->next_cursor.has_value());
}

TEST_F(FollowedFetch, RemainingStopsAtTheEntryLimitKeepingTheWholeLastPage) {
  struct Case {
    std::uint64_t start;
    std::size_t limit;
    std::size_t entries;
    std::size_t runs;
  };
  // A list that does not end within reach of these fetches, so the entry limit has to stop them.
  serve_list(std::numeric_limits<std::uint64_t>::max());
  std::size_t runs_before = 0;
  // The limit is checked between pages. Limit 0 asks for nothing. With limit 7 the first page
  // gives 5 entries and the second 10, so all 10 are kept and the other ten pages of the pass are
  // ignored. With limit 100 the first pass gives 60 entries and the second adds 40.
  for (const Case& c : {Case{0, 0, 0, 0}, Case{0, 7, 10, 1}, Case{40, 100, 100, 2}}) {
    SCOPED_TRACE(fmt::format("start {} limit {}", c.start, c.limit));
    const auto rest = remaining(c.start, c.limit);
    EXPECT_EQ(names(rest.channels), names_range(c.start, c.start + c.entries));
    EXPECT_EQ(rest.end, FollowedFetchEnd::EntryLimit);
    EXPECT_TRUE(rest.ended_normally());
    // The curl counter runs on through all cases, so the difference from the previous case is
    // compared.
    EXPECT_EQ(curl.runs() - runs_before, c.runs);
    runs_before = curl.runs();
  }
}

TEST_F(FollowedFetch, RemainingDropsRepeatedSlugsAndCanPassTheLimit) {
  // Each page repeats the last entry of the page before it: four new entries a page.
  serve([](std::uint64_t cursor) {
    // Cursor 0 gives ch0 to ch4, cursor 5 gives ch4 to ch8, cursor 10 gives ch8 to ch12. Without
    // the repeats that makes 5, 9 and then 13 entries.
    const std::uint64_t first = cursor / 5 * 4;
    std::vector<std::string> entries;
    for (std::uint64_t i = first; i < first + 5; ++i) entries.push_back(entry_json(slug(i), false));
    return FakeAnswer::json(page_json(entries, cursor + 5));
  });
  const auto rest = remaining(0, 10);
  // The limit counts channels after repeats are dropped: after two pages there are 9, still under
  // 10, so the third page is taken whole and the result is 13.
  EXPECT_EQ(names(rest.channels), names_range(0, 13));
  EXPECT_EQ(rest.end, FollowedFetchEnd::EntryLimit);
}

TEST_F(FollowedFetch, RemainingRunsAtMostEightPasses) {
  serve_list(std::numeric_limits<std::uint64_t>::max());
  const auto rest = remaining(0, 500);
  // Eight passes of twelve pages with five entries give 480, still below the limit of 500, so the
  // pass limit ends the fetch and the last cursor asked for is 475.
  EXPECT_EQ(names(rest.channels), names_range(0, 480));
  EXPECT_EQ(rest.end, FollowedFetchEnd::PassLimit);
  // Stopping here does not count as a normal end, unlike reaching the entry limit, because the
  // caller got fewer entries than it asked for while the list goes on.
  EXPECT_FALSE(rest.ended_normally());
  EXPECT_EQ(curl.runs(), 8u);
  EXPECT_EQ(requested_cursors(), cursors_step(0, 475));
}

TEST_F(FollowedFetch, RemainingStopsAtAMissingPage) {
  serve_list(std::numeric_limits<std::uint64_t>::max());
  server.answer(target(30), text_answer(500, "<html>error</html>"));
  const auto rest = remaining(0, 500);
  // The pages from 0 to 25 are kept. Those from 35 to 55 came in the same run but are dropped, so
  // the result has no hole in it.
  EXPECT_EQ(names(rest.channels), names_range(0, 30));
  EXPECT_EQ(rest.end, FollowedFetchEnd::PageMissing);
  EXPECT_FALSE(rest.ended_normally());
  EXPECT_EQ(curl.runs(), 1u);
}

TEST_F(FollowedFetch, OnlyTheTwelfthCursorSteersAndACursorThatGoesBackEnds) {
  // Pages point far away, except the twelfth of each pass: 100 from both passes.
  serve([](std::uint64_t cursor) {
    std::vector<std::string> entries;
    for (std::uint64_t i = cursor; i < cursor + 5; ++i) entries.push_back(entry_json(slug(i), false));
    // The twelfth page lies 11 steps of five after the start of its pass: 55 for the pass from 0,
    // and 155 for the pass from 100.
    const bool twelfth = cursor == 55 || cursor == 155;
    return FakeAnswer::json(page_json(entries, twelfth ? 100 : 999));
  });
  const auto rest = remaining(0, 500);
  std::vector<std::string> expected = names_range(0, 60);
  // The second pass ends by pointing to 100, its own start, so going on would read the same pages
  // again. Its entries are still kept; only the next pass is left out.
  const auto second = names_range(100, 160);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(names(rest.channels), expected);
  EXPECT_EQ(rest.end, FollowedFetchEnd::CursorStuck);
  EXPECT_FALSE(rest.ended_normally());
  // 999 does not appear among the requested cursors, which shows that the next cursors of the
  // first eleven pages are not followed.
  std::vector<std::uint64_t> cursors = cursors_step(0, 55);
  const auto more = cursors_step(100, 155);
  cursors.insert(cursors.end(), more.begin(), more.end());
  EXPECT_EQ(requested_cursors(), cursors);
  EXPECT_EQ(curl.runs(), 2u);
}

}  // namespace

}  // namespace followed_test
