/*
 * Checks how one HLS segment is fetched over HTTP: the Range value, the pauses between asks, a
 * single open, the open step with its retries, and a prefetch that can take the place of the first
 * attempt. Most tests start a local server with scripted answers, run a client coroutine to its
 * end through run_async, and then compare the text it returned with the requests the server
 * recorded. The open step takes a pending prefetch, a stop signal and the timings, and gives a
 * response or an error, plus the prefetch when it belonged to another segment. Tests that depend
 * on timing wait for an event on the server before they act, so the order of steps inside the
 * coroutines matters.
 */
#include "services/hls_pipe/segment.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_kick_api.hpp"
#include "support/raw_http_server.hpp"
#include "support/pipe_client.hpp"
#include "support/run_async.hpp"
#include "support/settle.hpp"

namespace hls_segment_test {

namespace {

namespace asio = boost::asio;
namespace hls = vantorel::services::hls_pipe;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using vantorel::core::AppError;
using vantorel::core::Result;
using vantorel::core::StopSignal;
using vantorel::services::kick_api::UrlPolicy;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using vantorel::test::RawConnection;
using vantorel::test::RawHttpServer;
using vantorel::test::run_async;

// Largest 64-bit value, used to push offset plus length past the end of the range.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The tests vary only status and body; other fields of the answer keep their defaults unless a
// test sets them afterwards.
FakeAnswer reply(unsigned status, std::string body) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.content_type = "video/mp2t";
  return answer;
}

// The number of pauses sets the number of attempts: three pauses stand between four asks, which is
// why the tests below count four requests. Only the pauses are shortened here, so a test that
// depends on a deadline has to set it itself.
hls::PipeTimings fast_timings() {
  hls::PipeTimings timings;
  timings.retry_pauses = {1ms, 2ms, 3ms};
  return timings;
}

// The policy has to admit the test server's loopback origin, so callers pass the one the server
// hands out.
std::shared_ptr<hls::PipeHttpClient> make_client(asio::any_io_executor executor, UrlPolicy policy) {
  return vantorel::test::make_pipe_client(std::move(executor), std::move(policy));
}

// Address and identity key start out equal here. A test that needs them to differ changes uri or
// request_url on the returned value.
hls::HlsSegment segment_at(std::string url, std::optional<std::pair<std::uint64_t, std::uint64_t>> range = {}) {
  hls::HlsSegment segment;
  // Copies the string, and has to come before the move on the next line, which leaves url without
  // a dependable value.
  segment.uri = url;
  segment.request_url = std::move(url);
  segment.byte_range = range;
  segment.duration = 1.0;
  return segment;
}

// Stands for the session headers; OpenSendsTheRangeAndTheSessionHeaders checks that the Referer
// reaches the server.
const hls::HeaderMap kHeaders = {{"Referer", "https://example.com/"}};

using vantorel::test::settle;
using vantorel::test::sleep_for;
using vantorel::test::wait_until;

// What an open step gave: the body of its response or its error, and the
// request_url of a prefetch it handed back.
struct Opened {
  bool ok = false;
  // Has a meaning only when ok is false; on success it keeps this default.
  AppError::Kind kind = AppError::Kind::General;
  std::string text;  // body on success, error message otherwise
  // Empty when no prefetch came back, either because there was none or because the step used it.
  std::string handed_back;
};

// Turns the result into plain values while the coroutine, its executor and its client are still
// alive, so the test body can check them after run_async has returned. A body that fails to read
// leaves ok true and puts the error message in text, so a test has to compare text as well as ok.
asio::awaitable<Opened> describe(Result<hls::OpenedSegment> opened) {
  Opened out;
  if (!opened) {
    out.kind = opened.error().kind();
    out.text = opened.error().message();
    co_return out;
  }
  out.ok = true;
  // Reads only the key of the prefetch; its result is not awaited here.
  if (opened->pending) out.handed_back = opened->pending->segment().request_url;
  auto reading = opened->response->read_all(1 << 20);
  auto body = co_await std::move(reading);
  out.text = body ? *body : body.error().message();
  co_return out;
}

// ---- one request ---------------------------------------------------------------------

TEST(HlsSegment, RangeHeaderValues) {
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    std::optional<std::string> value;
  };
  // The last byte is offset + length - 1, with the sum held at kMax instead of wrapping. 2000 +
  // 1000 - 1 gives 2999; for kMax - 5 and 100 the sum stops at 18446744073709551615, so the last
  // byte is 18446744073709551614. A length of 0 names no byte and gives no value at all.
  const std::vector<Case> cases = {
      {2000, 1000, "bytes=2000-2999"},
      {0, 1, "bytes=0-0"},
      {kMax - 5, 100, "bytes=18446744073709551610-18446744073709551614"},
      {0, kMax, "bytes=0-18446744073709551614"},
      {kMax, 1, "bytes=18446744073709551615-18446744073709551614"},
      {7, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}+{}", c.offset, c.length));
    EXPECT_EQ(hls::range_header_value(c.offset, c.length), c.value);
  }
}

// The pauses before the asks for the rest of a broken segment: none before
// the first, then 80 ms doubled for every ask in a row that brought nothing,
// at most a second; an ask that brought bytes starts over at 80 ms.
TEST(HlsSegment, PausesBeforeTheAsksForTheRest) {
  using std::chrono::milliseconds;
  // The two counts are separate because the first only tells whether an ask was made before, while
  // the second sets the doubling.
  struct Case {
    std::size_t asks_made;
    std::size_t fruitless;
    milliseconds pause;
  };
  // Five fruitless asks would give 80 * 16 = 1280 ms and are held at 1000. Seven asks with none or
  // one fruitless both give 80 ms, so doubling starts at the second fruitless ask. The rows with
  // 40 and 1000 make sure that a long run stays at the cap, where plain repeated doubling would
  // overflow.
  const Case cases[] = {
      {0, 0, milliseconds(0)},    {1, 1, milliseconds(80)},   {2, 2, milliseconds(160)},
      {3, 3, milliseconds(320)},  {4, 4, milliseconds(640)},  {5, 5, milliseconds(1000)},
      {40, 40, milliseconds(1000)}, {7, 0, milliseconds(80)},  {7, 1, milliseconds(80)},
      {1000, 1000, milliseconds(1000)},
  };
  // Left at the defaults on purpose: the 80 ms and the one second cap in the table are the default
  // values under test.
  const hls::PipeTimings timings;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} asks, {} fruitless", c.asks_made, c.fruitless));
    EXPECT_EQ(hls::resume_pause_before(timings, c.asks_made, c.fruitless), c.pause);
  }
  // Scaled timings keep the shape.
  hls::PipeTimings fast;
  // Two fruitless asks double 5 ms once, to 10 ms. Three would give 20 ms, which the cap of 12 ms
  // cuts.
  fast.resume_pause = milliseconds(5);
  fast.resume_pause_cap = milliseconds(12);
  EXPECT_EQ(hls::resume_pause_before(fast, 3, 2), milliseconds(10));
  EXPECT_EQ(hls::resume_pause_before(fast, 4, 3), milliseconds(12));
}

// Opens and reads a segment once per case, then inspects the one request the server saw. The large
// offset takes the saturated end through a real request, not just through the formatting function.
TEST(HlsSegment, OpenSendsTheRangeAndTheSessionHeaders) {
  FakeKickApi api;
  // A server that honours Range: the asked part, here the resource's last
  // four bytes (so the part is whole although shorter than the range asked);
  // the whole resource to an ask without Range.
  api.answer_others([](const vantorel::test::RecordedRequest& request) {
    // The status has to fit the ask: 206 announces a part, 200 the whole resource.
    FakeAnswer answer = reply(request.has_header("Range") ? 206 : 200, "part");
    if (request.has_header("Range")) {
      const std::string range = request.header("Range");
      // stoull stops at the dash, so "bytes=2000-2999" yields 2000.
      const std::uint64_t first = std::stoull(range.substr(range.find('=') + 1));
      // The part is four bytes long, like the body "part": for an offset of 2000 this is "bytes
      // 2000-2003/2004". With kMax - 10 the total is kMax - 6, so the sums here do not wrap.
      answer.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, first + 3, first + 4));
    }
    return answer;
  });
  struct Case {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    std::string expected;  // "" = no Range header
  };
  const std::vector<Case> cases = {
      {std::pair<std::uint64_t, std::uint64_t>{2000, 1000}, "bytes=2000-2999"},
      {std::pair<std::uint64_t, std::uint64_t>{kMax - 10, 50}, "bytes=18446744073709551605-18446744073709551614"},
      {std::nullopt, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // The server is shared by the cases, and the check below expects exactly one request for the
    // current one.
    api.clear_requests();
    // The lambda captures nothing. Parameters are kept in the coroutine's own frame, while
    // captures would stay in the lambda object, which the coroutine does not keep alive.
    const auto body = run_async([](hls::HlsSegment segment, UrlPolicy policy) -> asio::awaitable<std::string> {
      auto executor = co_await asio::this_coro::executor;
      auto client = make_client(executor, std::move(policy));
      auto opening = hls::open_segment(client, kHeaders, std::move(segment), fast_timings());
      auto opened = co_await std::move(opening);
      // An error is returned as text too, so a failed open shows its reason in the comparison with
      // "part".
      if (!opened) co_return opened.error().display_text();
      auto reading = (*opened)->read_all(1024);
      auto text = co_await std::move(reading);
      co_return text ? *text : text.error().display_text();
    }(segment_at(fmt::format("{}/seg{}.ts", api.origin(), i), cases[i].range), api.policy()));
    EXPECT_EQ(body, "part");
    const auto requests = api.requests();
    // Has to be fatal, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, fmt::format("/seg{}.ts", i));
    // Presence is checked apart from the value: comparing with an empty string alone would not
    // tell a missing header from an empty one.
    EXPECT_EQ(requests[0].has_header("Range"), !cases[i].expected.empty());
    EXPECT_EQ(requests[0].header("Range"), cases[i].expected);
    EXPECT_EQ(requests[0].header("Referer"), "https://example.com/");
  }
}

// Calls open_segment directly, so no retries take part and the error is that of a single attempt.
TEST(HlsSegment, OpenFailures) {
  FakeKickApi api;
  api.answer("/missing.ts", reply(404, "no"));
  // The lambda is called on the spot to set the location before the answer is registered. The
  // client follows the redirect, so the expected error names the 404 of the target and not the
  // 302.
  api.answer("/redirect.ts", [] {
    auto answer = reply(302, "");
    answer.location = "/missing.ts";
    return answer;
  }());
  const std::uint16_t closed_port = vantorel::test::closed_loopback_port();
  UrlPolicy policy = api.policy();
  // Without this entry the policy could refuse the address first, and the case would no longer
  // test a failed connection.
  policy.admitted_origins.push_back(fmt::format("127.0.0.1:{}", closed_port));
  struct Case {
    std::string url;
    AppError::Kind kind;
    std::string text;  // "" = any
  };
  // The closed port leaves the wording open and fixes only the kind. The last address is in a
  // private range and not admitted, so it ends with the policy's own message.
  const std::vector<Case> cases = {
      {api.origin() + "/missing.ts", AppError::Kind::General, "Segment HTTP 404 hatası"},
      {api.origin() + "/redirect.ts", AppError::Kind::General, "Segment HTTP 404 hatası"},
      {fmt::format("http://127.0.0.1:{}/x.ts", closed_port), AppError::Kind::Network, ""},
      {"http://10.0.0.1/x.ts", AppError::Kind::Network, "Yerel veya özel ağ adreslerine akış isteği yapılamaz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto error = run_async([](std::string url, UrlPolicy policy) -> asio::awaitable<std::pair<AppError::Kind, std::string>> {
      auto executor = co_await asio::this_coro::executor;
      auto client = make_client(executor, std::move(policy));
      auto opening = hls::open_segment(client, kHeaders, segment_at(std::move(url)), fast_timings());
      auto opened = co_await std::move(opening);
      // A wrong success cannot pass for an expected failure: the 404 rows compare the text, and
      // the other two expect the Network kind.
      if (opened) co_return std::pair{AppError::Kind::General, std::string("opened")};
      co_return std::pair{opened.error().kind(), opened.error().message()};
    }(c.url, policy));
    EXPECT_EQ(error.first, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(error.second, c.text);
    }
    // Matters for the row without a fixed text, which still has to carry some message.
    EXPECT_FALSE(error.second.empty());
  }
}

// The server reads the request and then stays silent, so only the client's deadline for the
// response head can end the open. The test checks both the error and that the connection is
// closed, not left behind.
TEST(HlsSegment, StalledHeadTimesOutAndClosesTheConnection) {
  // -1 means the handler has not finished, 0 that the client kept the connection for 20 s, and 1
  // that it closed it. Atomic because the handler writes it while the test polls it.
  std::atomic<int> closed_by_client{-1};
  RawHttpServer server([&closed_by_client](std::shared_ptr<RawConnection> c) -> asio::awaitable<void> {
    auto reading = c->read_head();
    auto head = co_await std::move(reading);
    // Leaves the flag at -1, so a request that never arrived makes the settle check fail instead
    // of counting as a close.
    if (!head) co_return;
    auto closing = c->peer_closed_within(20s);
    const bool closed = co_await std::move(closing);
    closed_by_client = closed ? 1 : 0;
  });
  const auto text = run_async([](std::string url, UrlPolicy policy) -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    auto client = make_client(executor, std::move(policy));
    auto timings = fast_timings();
    // Far below the handler's 20 s, so the client gives up first.
    timings.segment_head_deadline = 50ms;
    auto opening = hls::open_segment(client, kHeaders, segment_at(std::move(url)), timings);
    auto opened = co_await std::move(opening);
    // display_text puts a general prefix before the message, which is why the expected text is
    // longer than the message alone.
    co_return opened ? std::string("opened") : opened.error().display_text();
  }(server.url("/stall.ts"), server.policy()));
  EXPECT_EQ(text, "Bilinmeyen sistem hatası: Segment bağlantı zaman aşımı");
  // The handler may notice the close only after the client coroutine has returned, so the flag is
  // polled rather than read once.
  ASSERT_TRUE(settle([&] { return closed_by_client.load() != -1; }));
  EXPECT_EQ(closed_by_client.load(), 1);
}

// ---- the open step -------------------------------------------------------------------

// Runs open_with_retries for `segment`, optionally after starting (and
// letting finish) a prefetch of `prefetched`.
Opened open_step(UrlPolicy policy, hls::HlsSegment segment, std::optional<hls::HlsSegment> prefetched,
                 hls::PipeTimings timings, std::function<void()> after_prefetch = {}) {
  // Everything is moved into the coroutine's parameters. The prefetch, the open step and the
  // reading of the body share one client and one executor.
  return run_async([](UrlPolicy policy, hls::HlsSegment segment, std::optional<hls::HlsSegment> prefetched,
                      hls::PipeTimings timings, std::function<void()> after_prefetch) -> asio::awaitable<Opened> {
    auto executor = co_await asio::this_coro::executor;
    auto client = make_client(executor, std::move(policy));
    std::optional<hls::PendingPrefetch> pending;
    if (prefetched) {
      pending.emplace(hls::PendingPrefetch::start(executor, client, kHeaders, *prefetched, timings));
      // Points into the optional. It stays valid because the wait ends before pending is moved
      // into the open step.
      hls::PendingPrefetch* task = &*pending;
      // Once the prefetch has finished, its requests are already recorded, so after_prefetch can
      // count or clear them without a race.
      auto done = wait_until([task] { return task->finished(); });
      co_await std::move(done);
      if (after_prefetch) after_prefetch();
    }
    // The prefetch goes to the open step for good; pending is not used after this. The stop signal
    // is new and nobody raises it, so these runs end only by success or by using up the attempts.
    auto opening = hls::open_with_retries(std::move(pending), client, std::move(segment), kHeaders,
                                          StopSignal::create(), timings);
    auto opened = co_await std::move(opening);
    auto describing = describe(std::move(opened));
    co_return co_await std::move(describing);
  }(std::move(policy), std::move(segment), std::move(prefetched), std::move(timings), std::move(after_prefetch)));
}

// One ask plus one after each of the three pauses makes four. A 404 is retried like other
// failures, as a live segment may be listed a little before it can be fetched.
TEST(HlsSegment, NotFoundIsRequestedFourTimesThenIsTheResult) {
  FakeKickApi api;
  api.answer("/s.ts", reply(404, "no"));
  const Opened opened = open_step(api.policy(), segment_at(api.origin() + "/s.ts"), std::nullopt, fast_timings());
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.kind, AppError::Kind::General);
  EXPECT_EQ(opened.text, "Segment HTTP 404 hatası");
  EXPECT_EQ(api.count("/s.ts"), 4u);
}

// A byte range of length 0 names no byte of its resource: the entry is
// refused without an ask (asked without Range it would bring the whole
// file), directly or through a prefetch, and no retry asks either.
TEST(HlsSegment, AnEmptyByteRangeIsRefusedWithoutAnAsk) {
  FakeKickApi api;
  api.answer("/media.ts", reply(200, "the whole file"));
  // The offset is an ordinary one, so only the length of 0 can cause the refusal.
  const auto empty = segment_at(api.origin() + "/media.ts", std::pair<std::uint64_t, std::uint64_t>{2000, 0});
  // In the second round the prefetch fails first and the open step then goes through its remaining
  // attempts; neither may reach the server.
  for (const bool prefetched : {false, true}) {
    SCOPED_TRACE(prefetched ? "prefetched" : "direct");
    api.clear_requests();
    const Opened opened =
        open_step(api.policy(), empty, prefetched ? std::optional(empty) : std::nullopt, fast_timings());
    EXPECT_FALSE(opened.ok) << opened.text;
    EXPECT_EQ(opened.text, "Segment bayt aralığı boş (0 bayt)");
    EXPECT_EQ(api.count("/media.ts"), 0u);
  }
}

// The one-time answers are used up in order before the standing one, so the four attempts see 500,
// 502, 503 and 410. Only the 410 may appear in the result.
TEST(HlsSegment, TheLastAttemptsErrorIsTheResult) {
  FakeKickApi api;
  for (const unsigned status : {500u, 502u, 503u}) api.answer_once("/s.ts", reply(status, "busy"));
  api.answer("/s.ts", reply(410, "gone"));
  const Opened opened = open_step(api.policy(), segment_at(api.origin() + "/s.ts"), std::nullopt, fast_timings());
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.text, "Segment HTTP 410 hatası");
  EXPECT_EQ(api.count("/s.ts"), 4u);
}

// Attempts one and two fail with 503 and 404, the third gets the body. The count of three shows
// that success ends the retries although one pause is left.
TEST(HlsSegment, ALaterAttemptCanSucceed) {
  FakeKickApi api;
  api.answer_once("/s.ts", reply(503, "busy"));
  api.answer_once("/s.ts", reply(404, "not yet"));
  api.answer("/s.ts", reply(200, "ts bytes"));
  const Opened opened = open_step(api.policy(), segment_at(api.origin() + "/s.ts"), std::nullopt, fast_timings());
  EXPECT_TRUE(opened.ok) << opened.text;
  EXPECT_EQ(opened.text, "ts bytes");
  EXPECT_EQ(api.count("/s.ts"), 3u);
}

// A failed prefetch counts as the first attempt: one request by the prefetch and three by the open
// step give the same total of four as without a prefetch.
TEST(HlsSegment, PrefetchErrorLeadsToExactlyThreeMoreAttempts) {
  FakeKickApi api;
  api.answer("/s.ts", reply(404, "no"));
  // Filled by the callback between the end of the prefetch and the start of the open step, which
  // splits the total into its two shares.
  std::size_t after_prefetch = 0;
  const Opened opened = open_step(api.policy(), segment_at(api.origin() + "/s.ts"), segment_at(api.origin() + "/s.ts"),
                                  fast_timings(), [&] { after_prefetch = api.count("/s.ts"); });
  EXPECT_EQ(after_prefetch, 1u);
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.text, "Segment HTTP 404 hatası");
  EXPECT_EQ(api.count("/s.ts"), 4u);
}

// The record is cleared once the prefetch is done, so any request seen at the end would come from
// the open step. The body is still read from the prefetched response.
TEST(HlsSegment, PrefetchSuccessMakesNoRequestInTheOpenStep) {
  FakeKickApi api;
  api.answer("/s.ts", reply(200, "prefetched"));
  const Opened opened = open_step(api.policy(), segment_at(api.origin() + "/s.ts"), segment_at(api.origin() + "/s.ts"),
                                  fast_timings(), [&] { api.clear_requests(); });
  EXPECT_TRUE(opened.ok) << opened.text;
  EXPECT_EQ(opened.text, "prefetched");
  EXPECT_EQ(opened.handed_back, "");
  EXPECT_TRUE(api.requests().empty());
}

// The open step fetches the current segment itself and returns the prefetch of the next one, so
// the caller can use it later. One request for each address shows that the prefetch is neither
// repeated nor dropped.
TEST(HlsSegment, APrefetchOfAnotherSegmentIsHandedBack) {
  FakeKickApi api;
  api.answer("/current.ts", reply(200, "current"));
  api.answer("/next.ts", reply(200, "next"));
  const Opened opened = open_step(api.policy(), segment_at(api.origin() + "/current.ts"),
                                  segment_at(api.origin() + "/next.ts"), fast_timings());
  EXPECT_TRUE(opened.ok) << opened.text;
  EXPECT_EQ(opened.text, "current");
  EXPECT_EQ(opened.handed_back, api.origin() + "/next.ts");
  EXPECT_EQ(api.count("/current.ts"), 1u);
  EXPECT_EQ(api.count("/next.ts"), 1u);
}

// The request goes to uri, while request_url is the key that decides whether a prefetch belongs to
// the wanted segment. The two halves change one of them at a time.
TEST(HlsSegment, PrefetchIsMatchedByIdentityKeyNotAddress) {
  FakeKickApi api;
  api.answer("/a.ts", reply(200, "a"));
  api.answer("/b.ts", reply(200, "b"));
  // Same address, different key: not this entry's prefetch.
  hls::HlsSegment wanted = segment_at(api.origin() + "/a.ts");
  // Keeps the address and changes only the key. /a.ts is then asked twice, once by the prefetch
  // and once by the open step, and the prefetch comes back unused.
  hls::HlsSegment other = wanted;
  other.request_url = wanted.request_url + "#other-key";
  const Opened direct = open_step(api.policy(), wanted, other, fast_timings());
  EXPECT_TRUE(direct.ok);
  EXPECT_EQ(direct.handed_back, other.request_url);
  EXPECT_EQ(api.count("/a.ts"), 2u);

  // Same key, another address: the prefetch is used as it is.
  api.clear_requests();
  // Keeps the key and changes only the address. The prefetch fetched /b.ts, so the body is "b"
  // although the wanted segment names /a.ts.
  hls::HlsSegment moved = wanted;
  moved.uri = api.origin() + "/b.ts";
  const Opened reused = open_step(api.policy(), wanted, moved, fast_timings());
  EXPECT_TRUE(reused.ok);
  EXPECT_EQ(reused.text, "b");
  // Shows that the open step sent no request of its own.
  EXPECT_EQ(api.count("/a.ts"), 0u);
}

// The order is: first ask, 1 ms pause, second ask, then the long pause in which the stop arrives.
// Two requests at the end prove that the pause was cut short and no third ask followed.
TEST(HlsSegment, StopDuringAPauseEndsTheStepWithoutAnotherRequest) {
  FakeKickApi api;
  api.answer("/s.ts", reply(404, "no"));
  auto stop = StopSignal::create();
  const Opened opened = run_async([](std::string url, UrlPolicy policy, std::shared_ptr<StopSignal> stop,
                                     FakeKickApi* api) -> asio::awaitable<Opened> {
    auto executor = co_await asio::this_coro::executor;
    auto client = make_client(executor, std::move(policy));
    auto timings = fast_timings();
    // Only the second pause is long. If the stop did not interrupt it, the run would hang for a
    // minute and a third request would show up.
    timings.retry_pauses = {1ms, 60s, 1ms};
    auto opening = hls::open_with_retries(std::nullopt, client, segment_at(std::move(url)), kHeaders, stop, timings);
    auto stopping = [](std::shared_ptr<StopSignal> stop, FakeKickApi* api) -> asio::awaitable<void> {
      // The second answer is out: the step is about to pause for a minute.
      auto second_answered = wait_until([api] {
        // A request is recorded before its answer is complete, so the count alone could raise the
        // stop during the second ask instead of in the pause.
        const auto requests = api->requests();
        return requests.size() == 2 && requests[1].finished != 0;
      });
      co_await std::move(second_answered);
      stop->raise();
    }(stop, api);
    // Runs both at once and waits for both. The second yields nothing, so the combined result is
    // just that of the open step.
    auto both = std::move(opening) && std::move(stopping);
    auto opened = co_await std::move(both);
    auto describing = describe(std::move(opened));
    co_return co_await std::move(describing);
  }(api.origin() + "/s.ts", api.policy(), stop, &api));
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.kind, AppError::Kind::General);
  // The stop replaces the 404 of the last attempt as the reported error.
  EXPECT_EQ(opened.text, "Pipe durduruldu");
  EXPECT_EQ(api.count("/s.ts"), 2u);
}

// Here the open step is still waiting for the prefetch it was given when the stop comes, so it has
// to leave that wait and must not start an attempt of its own.
TEST(HlsSegment, StopWhileWaitingForThePrefetch) {
  RawHttpServer server([](std::shared_ptr<RawConnection> c) -> asio::awaitable<void> {
    auto closing = c->peer_closed_within(20s);  // never answers
    co_await std::move(closing);
  });
  auto stop = StopSignal::create();
  const Opened opened = run_async([](std::string url, UrlPolicy policy, std::shared_ptr<StopSignal> stop,
                                     RawHttpServer* server) -> asio::awaitable<Opened> {
    auto executor = co_await asio::this_coro::executor;
    auto client = make_client(executor, std::move(policy));
    auto timings = fast_timings();
    timings.segment_head_deadline = 300ms;  // the released task ends by itself after this
    auto pending = hls::PendingPrefetch::start(executor, client, kHeaders, segment_at(url), timings);
    auto opening = hls::open_with_retries(std::move(pending), client, segment_at(url), kHeaders, stop, timings);
    auto stopping = [](std::shared_ptr<StopSignal> stop, RawHttpServer* server) -> asio::awaitable<void> {
      // The handler does not read the request, so the accepted connection is the sign that the
      // prefetch is under way.
      auto requested = wait_until([server] { return server->accepted() == 1; });
      co_await std::move(requested);
      stop->raise();
    }(stop, server);
    auto both = std::move(opening) && std::move(stopping);
    auto result = co_await std::move(both);
    auto describing = describe(std::move(result));
    co_return co_await std::move(describing);
  }(server.url("/s.ts"), server.policy(), stop, &server));
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.text, "Pipe durduruldu");
  EXPECT_EQ(server.accepted(), 1u);  // no attempt after the stop
}

// ---- the prefetch task ---------------------------------------------------------------

TEST(HlsSegment, CancelledPrefetchIsATaskFailureAndClosesItsConnection) {
  // Same three states as in the stalled head test: -1 unfinished, 0 still open after 20 s, 1
  // closed by the client.
  std::atomic<int> closed_by_client{-1};
  RawHttpServer server([&closed_by_client](std::shared_ptr<RawConnection> c) -> asio::awaitable<void> {
    auto reading = c->read_head();
    auto head = co_await std::move(reading);
    if (!head) co_return;
    auto closing = c->peer_closed_within(20s);
    const bool closed = co_await std::move(closing);
    closed_by_client = closed ? 1 : 0;
  });
  const auto text = run_async([](std::string url, UrlPolicy policy, RawHttpServer* server) -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    auto client = make_client(executor, std::move(policy));
    auto timings = fast_timings();
    // Long enough that the deadline cannot end the request; the cancel has to do it.
    timings.segment_head_deadline = 60s;
    auto pending = hls::PendingPrefetch::start(executor, client, kHeaders, segment_at(url), timings);
    // Waits until the server has the whole request head, so the cancel meets a request that is
    // waiting for its answer.
    auto requested = wait_until([server] { return server->heads().size() == 1; });
    co_await std::move(requested);
    pending.cancel();
    // The result can still be awaited after a cancel and gives an ordinary error, which the open
    // step can treat like any other failed prefetch.
    auto waiting = pending.result();
    auto result = co_await std::move(waiting);
    co_return result ? std::string("opened") : result.error().message();
  }(server.url("/s.ts"), server.policy(), &server));
  EXPECT_TRUE(text.starts_with("Pre-open görev hatası: ")) << text;
  // Some reason has to follow the prefix, but its wording is left open.
  EXPECT_GT(text.size(), std::string_view("Pre-open görev hatası: ").size());
  ASSERT_TRUE(settle([&] { return closed_by_client.load() != -1; }));
  EXPECT_EQ(closed_by_client.load(), 1);
}

// Destroying the handle must not cancel the task. The handle dies at the end of its inner block,
// right after the start, and the server still has to complete its answer.
TEST(HlsSegment, AReleasedPrefetchRunsToItsEnd) {
  FakeKickApi api;
  auto answer = reply(200, "late");
  // Keeps the answer back, so the handle is gone well before the exchange ends.
  answer.delay = 20ms;
  api.answer("/s.ts", answer);
  const bool ended = run_async([](std::string url, UrlPolicy policy, FakeKickApi* api) -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    auto client = make_client(executor, std::move(policy));
    { auto released = hls::PendingPrefetch::start(executor, client, kHeaders, segment_at(url), fast_timings()); }
    auto answered = wait_until([api] {
      const auto requests = api->requests();
      return requests.size() == 1 && requests[0].finished != 0;
    });
    // The wait reports whether its condition came true, so a request that never completes gives
    // false here.
    co_return co_await std::move(answered);
  }(api.origin() + "/s.ts", api.policy(), &api));
  EXPECT_TRUE(ended);
}

// The result is awaited twice: the first wait is cancelled by a timer, the second has to receive
// the response. A wait that took the result out before it was cancelled would lose it.
TEST(HlsSegment, AWaitThatLosesARaceLeavesTheResultInPlace) {
  std::atomic<bool> release{false};
  RawHttpServer server([&release](std::shared_ptr<RawConnection> c) -> asio::awaitable<void> {
    auto reading = c->read_head();
    auto head = co_await std::move(reading);
    if (!head) co_return;
    // Answers only once the test's race is over.
    for (int i = 0; i < 10'000 && !release.load(); ++i) {
      // Ten thousand turns of at least 1 ms end the loop after some ten seconds even if release is
      // never set.
      auto pause = RawConnection::sleep_for(1ms);
      co_await std::move(pause);
    }
    auto writing = c->write(vantorel::test::raw_answer(200, "kept"));
    co_await std::move(writing);
    // Holds the connection until the client closes it, so the server's end cannot cut off the
    // reading of the body.
    auto closing = c->peer_closed_within(20s);
    co_await std::move(closing);
  });
  const auto outcome = run_async([](std::string url, UrlPolicy policy,
                                    std::atomic<bool>* release) -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    auto client = make_client(executor, std::move(policy));
    auto pending = hls::PendingPrefetch::start(executor, client, kHeaders, segment_at(url), fast_timings());
    auto waiting = pending.result();
    auto timing = sleep_for(1ms);
    // The first to finish wins and the other is cancelled. Index 0 is the prefetch, index 1 the
    // timer.
    auto race = std::move(waiting) || std::move(timing);
    auto first = co_await std::move(race);
    // Set before the outcome is checked, so the handler is let go on both paths.
    release->store(true);
    if (first.index() != 1) co_return "the wait won before the answer was released";
    auto again = pending.result();
    auto result = co_await std::move(again);
    if (!result) co_return result.error().message();
    auto reading = (*result)->read_all(1024);
    auto body = co_await std::move(reading);
    co_return body ? *body : body.error().message();
  }(server.url("/s.ts"), server.policy(), &release));
  EXPECT_EQ(outcome, "kept");
  // One request in total: the second wait took the result of the running task and did not ask
  // again.
  EXPECT_EQ(server.heads().size(), 1u);
}

}  // namespace

}  // namespace hls_segment_test
