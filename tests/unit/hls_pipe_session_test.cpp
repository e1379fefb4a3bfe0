// The pipe end to end: a live HLS origin on loopback, a session started as a
// player slot starts it, and a player reading the loopback URL.

#include "services/hls_pipe/session.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "services/hls_pipe/player_request.hpp"
#include "services/hls_pipe/poller.hpp"
#include "support/fake_kick_api.hpp"
#include "support/hls_origin.hpp"
#include "support/pipe_client.hpp"
#include "support/test_support.hpp"

namespace hls_pipe_session_test {

namespace {

namespace asio = boost::asio;
namespace hls = vantorel::services::hls_pipe;
using asio::ip::tcp;
using vantorel::test::CapturingSink;
using vantorel::test::HlsFault;
using vantorel::test::HlsOrigin;
using vantorel::test::HlsOriginOptions;
using namespace std::chrono_literals;

// Short timings so that nothing waits seconds; the rules stay the same.
hls::PipeTimings fast_timings() {
  hls::PipeTimings t;
  t.poll_period = 20ms;
  t.playlist_head_deadline = 2s;
  t.playlist_body_deadline = 2s;
  t.segment_head_deadline = 2s;
  t.segment_piece_deadline = 2s;
  t.retry_pauses = {5ms, 10ms, 15ms};
  t.accept_deadline = 10s;
  t.request_read_deadline = 2s;
  return t;
}

// A runtime and a client for one test, admitting exactly the origin.
struct Pipe {
  explicit Pipe(const HlsOrigin& origin, hls::PipeTimings timings = fast_timings())
      : Pipe(origin.policy(), std::move(timings)) {}
  explicit Pipe(const vantorel::services::kick_api::UrlPolicy& policy, hls::PipeTimings timings = fast_timings())
      : timings(timings) {
    client = vantorel::test::make_pipe_client(runtime.executor(), policy, timings);
    session_options.timings = timings;
    session_options.url_policy = policy;
  }

  std::optional<hls::PipeStartReport> start(const std::string& url, hls::HeaderMap headers = {}) {
    return hls::start_session_blocking(runtime.executor(), url, std::move(headers), client, session_options);
  }

  hls::PipeTimings timings;
  hls::PipeRuntime runtime;
  std::shared_ptr<hls::PipeHttpClient> client;
  hls::SessionOptions session_options;
};

// The player: one connection, one request, everything read until the pipe
// closes the connection.
class Player {
 public:
  Player(const std::string& loopback_url, std::string request) {
    static const std::regex form(R"(http://127\.0\.0\.1:(\d+)(/.*))");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(loopback_url, m, form)) << loopback_url;
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    path_ = m[2];
    if (request.empty()) request = "GET " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    thread_ = std::thread([this, request] { run(request); });
  }
  ~Player() {
    close();
    if (thread_.joinable()) thread_.join();
  }

  // Waits until `n` bytes have arrived or the connection ended.
  bool wait_for_bytes(std::size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return received_.size() >= n || ended_; }) && received_.size() >= n;
  }
  // Waits until the pipe closes the connection.
  bool wait_for_end(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  void close() {
    std::lock_guard lock(mutex_);
    boost::system::error_code ignored;
    if (socket_) socket_->shutdown(tcp::socket::shutdown_both, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  void run(const std::string& request) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    {
      std::lock_guard lock(mutex_);
      socket_ = &socket;
    }
    if (!ec) asio::write(socket, asio::buffer(request), ec);
    char block[16384];
    while (!ec) {
      const std::size_t n = socket.read_some(asio::buffer(block), ec);
      std::lock_guard lock(mutex_);
      received_.append(block, n);
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    socket_ = nullptr;
    ended_ = true;
    changed_.notify_all();
  }

  std::uint16_t port_ = 0;
  std::string path_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  tcp::socket* socket_ = nullptr;
  std::string received_;
  bool ended_ = false;
};

hls::HlsPipeSession& started(std::optional<hls::PipeStartReport>& report) {
  EXPECT_TRUE(report.has_value());
  auto* started = report ? std::get_if<hls::PipeStarted>(&*report) : nullptr;
  if (started == nullptr) {
    if (report && std::holds_alternative<hls::PipeFailed>(*report)) {
      ADD_FAILURE() << std::get<hls::PipeFailed>(*report).error.display_text();
    } else if (report && std::holds_alternative<hls::PipeDirect>(*report)) {
      ADD_FAILURE() << "direct: " << std::get<hls::PipeDirect>(*report).url;
    }
    throw std::runtime_error("the session did not start");
  }
  return *started->session;
}

hls::PipeStatus status_of(const hls::HlsPipeSession& session) {
  std::lock_guard lock(session.status()->mutex);
  return session.status()->status;
}

// Publishes the rest one by one, each after the pipe requested the one before.
void publish_in_step(HlsOrigin& origin, std::uint64_t from_sequence) {
  std::uint64_t waiting_for = from_sequence;
  while (origin.publish_next()) {
    ASSERT_TRUE(origin.wait_for_count(origin.segment_path(waiting_for), 1));
    waiting_for = *origin.newest_sequence();
  }
}

TEST(HlsPipeSession, LiveStreamBecomesOneContinuousResponseThatDecodesCleanly) {
  HlsOriginOptions options;
  options.segment_count = 8;
  options.end_list = true;
  HlsOrigin origin(options);
  Pipe pipe(origin);
  auto report = pipe.start(origin.media_url());
  auto& session = started(report);
  EXPECT_EQ(session.mode(), hls::PipeMode::StandardTs);
  EXPECT_TRUE(session.has_poller());
  EXPECT_TRUE(std::regex_match(session.url(), std::regex(R"(http://127\.0\.0\.1:\d+/live/[0-9a-f]{16}\.ts)")))
      << session.url();

  Player player(session.url(), "");
  publish_in_step(origin, 3);
  ASSERT_TRUE(player.wait_for_end());

  const std::string expected = std::string(hls::kStreamHeader) + origin.concatenated(3, 7);
  const std::string got = player.received();
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the stream differs from the origin's segments";
  EXPECT_EQ(vantorel::test::decode_errors(got.substr(hls::kStreamHeader.size())), "");

  const auto status = status_of(session);
  EXPECT_EQ(status.segments_written, 5u);
  EXPECT_EQ(status.bytes_written, expected.size() - hls::kStreamHeader.size());
  EXPECT_FALSE(status.error.has_value());
  EXPECT_TRUE(status.last_update.has_value());
}

// Each entry sent is noted with where it starts on the stream's own time
// line and on the pipe's axis, also across a restart of the time stamps:
// what places the player's position on the axis when it jumps.
TEST(HlsPipeSession, EntriesSentAreNotedWithTheTimeStampsTheyStartWith) {
  HlsOriginOptions options;
  options.segment_count = 10;
  options.end_list = true;
  options.pts_offset = 600.0;
  options.restart_at = 6;
  HlsOrigin origin(options);
  Pipe pipe(origin);
  auto report = pipe.start(origin.media_url());
  auto& session = started(report);
  Player player(session.url(), "");
  publish_in_step(origin, 3);
  ASSERT_TRUE(player.wait_for_end());

  const auto status = status_of(session);
  ASSERT_EQ(status.segments_written, 7u);
  ASSERT_EQ(status.entry_stamps.size(), 7u);
  double axis = 0.0;
  for (std::uint64_t seq = 3; seq < 10; ++seq) {
    const auto& noted = status.entry_stamps[seq - 3];
    const auto pts = origin.segment_pts(seq);
    ASSERT_TRUE(pts.has_value());
    EXPECT_NEAR(noted.axis_secs, axis, 1e-6) << seq;
    EXPECT_NEAR(noted.stamp_secs, *pts, 0.001) << seq;
    EXPECT_NEAR(noted.duration, origin.segment_duration(seq), 1e-6) << seq;
    axis += origin.segment_duration(seq);
  }
  // The new line starts low again.
  EXPECT_LT(status.entry_stamps[3].stamp_secs, status.entry_stamps[2].stamp_secs);
}

TEST(HlsPipeSession, LowLatencyFormsAreFollowedByTheirHintsAndParts) {
  struct Case {
    const char* name;
    std::size_t prefetch_hints;
    std::size_t parts_per_segment;
    hls::PipeMode mode;
    std::uint64_t first;  // the first segment the player receives
    // Durations a segment may take once the live edge has passed its end.
    double allowance = 2.0;
    double segment_seconds = 1.0;
  };
  const Case cases[] = {
      {"prefetch", 1, 0, hls::PipeMode::Prefetch, 4},
      {"parts", 0, 3, hls::PipeMode::LlhlsPart, 3},
      // Every hinted segment lies ahead of the edge when it is taken, where
      // the entries queued before it end: it is waited for until the edge
      // reaches its end (a segment's duration after its hint came), and it
      // comes within that, even with no allowance past the edge.
      {"prefetch, no allowance past the edge", 1, 0, hls::PipeMode::Prefetch, 4, 0.0, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HlsOriginOptions options;
    options.segment_count = 7;
    options.end_list = true;
    options.prefetch_hints = c.prefetch_hints;
    options.parts_per_segment = c.parts_per_segment;
    options.segment_seconds = c.segment_seconds;
    HlsOrigin origin(options);
    auto timings = fast_timings();
    timings.segment_allowance_durations = c.allowance;
    Pipe pipe(origin, timings);
    auto report = pipe.start(origin.media_url());
    auto& session = started(report);
    EXPECT_EQ(session.mode(), c.mode);
    Player player(session.url(), "");
    const std::size_t first_bytes = hls::kStreamHeader.size() + origin.segment_bytes(c.first).size();
    if (c.prefetch_hints == 0) {
      ASSERT_TRUE(player.wait_for_bytes(first_bytes));
    }
    for (;;) {
      // A hinted segment must have been seen as a hint (the pipe then asks
      // for it) before it is published: one that shows up only as a full
      // segment next to a newer hint is passed over by design.
      const std::uint64_t next = *origin.newest_sequence() + 1;
      if (c.prefetch_hints != 0 && next < options.segment_count) {
        ASSERT_TRUE(origin.wait_for_count(origin.segment_path(next), 1));
      }
      if (!origin.publish_next()) break;
      ASSERT_TRUE(player.wait_for_bytes(hls::kStreamHeader.size() + origin.concatenated(c.first, next).size()));
    }
    ASSERT_TRUE(player.wait_for_end());
    const std::string expected = std::string(hls::kStreamHeader) + origin.concatenated(c.first, 6);
    EXPECT_TRUE(player.received() == expected) << player.received().size() << " vs " << expected.size();
  }
}

TEST(HlsPipeSession, AMissingSegmentIsSkippedAfterFourAttempts) {
  CapturingSink sink;
  HlsOriginOptions options;
  options.segment_count = 6;
  options.end_list = true;
  HlsOrigin origin(options);
  origin.fault(origin.segment_path(4), HlsFault::http_status(404));
  Pipe pipe(origin);
  auto report = pipe.start(origin.media_url());
  auto& session = started(report);
  Player player(session.url(), "");
  origin.publish_next();  // 4 (missing)
  ASSERT_TRUE(origin.wait_for_count(origin.segment_path(4), 4));
  origin.publish_next();  // 5, the last: the end list follows
  ASSERT_TRUE(player.wait_for_end());

  EXPECT_EQ(origin.count(origin.segment_path(4)), 4u);
  const std::string expected = std::string(hls::kStreamHeader) + origin.concatenated(3, 3) + origin.concatenated(5, 5);
  EXPECT_TRUE(player.received() == expected);
  bool warned = false;
  for (const auto& line : sink.lines()) {
    if (line.target == "vantorel_lib::services::hls_pipe" &&
        line.message == "[hls-pipe] segment atlandı (regular): Bilinmeyen sistem hatası: Segment HTTP 404 hatası") {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(status_of(session).segments_written, 2u);
}

TEST(HlsPipeSession, AStalledBodyIsAbandonedAndTheStreamGoesOn) {
  CapturingSink sink;
  HlsOriginOptions options;
  options.segment_count = 6;
  options.end_list = true;
  HlsOrigin origin(options);
  // The first answer stalls after 1,940 bytes; every ask for the rest
  // stalls before its first byte, so the asks are used up.
  origin.fault(origin.segment_path(4), HlsFault::stall_body(188 * 10 + 60), 1);
  origin.fault(origin.segment_path(4), HlsFault::stall_body(0));
  auto timings = fast_timings();
  timings.segment_piece_deadline = 300ms;
  Pipe pipe(origin, timings);
  auto report = pipe.start(origin.media_url());
  auto& session = started(report);
  Player player(session.url(), "");
  publish_in_step(origin, 3);
  ASSERT_TRUE(player.wait_for_end());

  // Segment 3 whole, the ten whole packets of 4 (its 60 odd bytes are lost), then 5.
  const std::string expected = std::string(hls::kStreamHeader) + origin.concatenated(3, 3) +
                               origin.segment_bytes(4).substr(0, 188 * 10) + origin.concatenated(5, 5);
  EXPECT_TRUE(player.received() == expected);
  bool warned = false;
  bool gave_up = false;
  for (const auto& line : sink.lines()) {
    if (line.message == "[hls-pipe] segment veri okuma zaman aşımı") warned = true;
    if (line.message == "[hls-pipe] segmentin kalanı atlandı (regular): 1940 bayt alındı") gave_up = true;
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(gave_up);
  origin.release_stalls();
}

// A segment whose body breaks off part-way reaches the player whole, each
// byte once and in order, whether the origin honours the Range of the ask for
// the rest, ignores it, answers a part that starts elsewhere, or sends more
// than the segment holds.
TEST(HlsPipeSession, ABrokenSegmentIsAskedAgainFromTheByteItReached) {
  enum class Where { Start, Middle, NearEnd };
  struct Case {
    const char* name;
    Where where;
    std::optional<HlsFault> second;  // how the ask for the rest is answered (normally when absent)
    bool stalls = false;             // the first answer stalls instead of being reset
  };
  const Case cases[] = {
      {"start, range honoured", Where::Start, std::nullopt},
      {"middle, range honoured", Where::Middle, std::nullopt},
      {"near end, range honoured", Where::NearEnd, std::nullopt},
      {"start, range ignored", Where::Start, HlsFault::ignore_range()},
      {"middle, range ignored", Where::Middle, HlsFault::ignore_range()},
      {"near end, range ignored", Where::NearEnd, HlsFault::ignore_range()},
      {"middle, part from elsewhere", Where::Middle, HlsFault::stray_range()},
      {"middle, more than the segment", Where::Middle, HlsFault::overlong(1000)},
      {"middle, stalled past the read deadline", Where::Middle, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HlsOriginOptions options;
    options.segment_count = 6;
    options.end_list = true;
    HlsOrigin origin(options);
    const std::size_t size = origin.segment_bytes(4).size();
    ASSERT_GT(size, 188u * 20);
    // Off packet boundaries, so a remainder is pending when the body breaks.
    const std::size_t at = c.where == Where::Start ? 0 : c.where == Where::Middle ? size / 2 + 37 : size - 101;
    origin.fault(origin.segment_path(4), c.stalls ? HlsFault::stall_body(at) : HlsFault::reset(at), 1);
    if (c.second) origin.fault(origin.segment_path(4), *c.second, 1);
    auto timings = fast_timings();
    timings.segment_piece_deadline = 300ms;
    Pipe pipe(origin, timings);
    auto report = pipe.start(origin.media_url());
    auto& session = started(report);
    Player player(session.url(), "");
    publish_in_step(origin, 3);
    ASSERT_TRUE(player.wait_for_end());

    const std::string got = player.received();
    const std::string expected = std::string(hls::kStreamHeader) + origin.concatenated(3, 5);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the stream differs from the origin's segments";
    EXPECT_EQ(vantorel::test::decode_errors(got.substr(hls::kStreamHeader.size())), "");
    EXPECT_GE(origin.count(origin.segment_path(4)), 2u);
    const auto status = status_of(session);
    EXPECT_EQ(status.segments_written, 3u);
    EXPECT_EQ(status.bytes_written, expected.size() - hls::kStreamHeader.size());
    origin.release_stalls();
  }
}

// The asks for the rest fail too: the segment's whole packets received so far
// stay, the pipe moves on to the next segment and says so.
TEST(HlsPipeSession, ABrokenSegmentWhoseRestCannotBeHadIsLeftAndTheStreamGoesOn) {
  CapturingSink sink;
  HlsOriginOptions options;
  options.segment_count = 6;
  options.end_list = true;
  HlsOrigin origin(options);
  const std::size_t at = 188 * 30 + 77;
  origin.fault(origin.segment_path(4), HlsFault::reset(at), 1);
  origin.fault(origin.segment_path(4), HlsFault::http_status(503));
  Pipe pipe(origin);
  auto report = pipe.start(origin.media_url());
  auto& session = started(report);
  Player player(session.url(), "");
  publish_in_step(origin, 3);
  ASSERT_TRUE(player.wait_for_end());

  const std::string expected = std::string(hls::kStreamHeader) + origin.concatenated(3, 3) +
                               origin.segment_bytes(4).substr(0, 188 * 30) + origin.concatenated(5, 5);
  EXPECT_TRUE(player.received() == expected) << player.received().size() << " vs " << expected.size();
  // The first ask, then asks for the rest until the segment's deadline: more
  // than a fixed two.
  EXPECT_GT(origin.count(origin.segment_path(4)), 3u);
  bool asked_again = false;
  bool gave_up = false;
  for (const auto& line : sink.lines()) {
    if (line.message == fmt::format("[hls-pipe] segment {}. bayttan yeniden isteniyor", at)) asked_again = true;
    if (line.message == fmt::format("[hls-pipe] segmentin kalanı atlandı (regular): {} bayt alındı", at)) {
      gave_up = true;
    }
  }
  EXPECT_TRUE(asked_again);
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(status_of(session).segments_written, 2u);
}

// Asks for the rest that bring nothing (refused, or broken off before their
// first byte) back off: each waits at least twice as long as the one before,
// from 80 ms up to a second, and they stop at the segment's deadline, a
// handful in all where a fixed 80 ms made dozens. The stream goes on.
TEST(HlsPipeSession, AsksForTheRestThatBringNothingBackOffWithinTheDeadline) {
  struct Case {
    const char* name;
    HlsFault rest;  // how every ask for the rest is answered
  };
  const Case cases[] = {
      {"refused", HlsFault::http_status(503)},
      {"broken off at once", HlsFault::reset(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HlsOriginOptions options;
    options.segment_count = 6;
    options.end_list = true;
    HlsOrigin origin(options);
    const std::size_t at = 188 * 30 + 77;
    origin.fault(origin.segment_path(4), HlsFault::reset(at), 1);
    origin.fault(origin.segment_path(4), c.rest);
    Pipe pipe(origin);
    ASSERT_EQ(pipe.timings.resume_pause, 80ms);
    ASSERT_EQ(pipe.timings.resume_pause_cap, 1000ms);
    auto report = pipe.start(origin.media_url());
    auto& session = started(report);
    Player player(session.url(), "");
    publish_in_step(origin, 3);
    ASSERT_TRUE(player.wait_for_end());

    const std::string expected = std::string(hls::kStreamHeader) + origin.concatenated(3, 3) +
                                 origin.segment_bytes(4).substr(0, 188 * 30) + origin.concatenated(5, 5);
    EXPECT_TRUE(player.received() == expected) << player.received().size() << " vs " << expected.size();
    std::vector<std::chrono::steady_clock::time_point> asked;
    for (const auto& r : origin.requests()) {
      if (r.path() == origin.segment_path(4)) asked.push_back(r.received);
    }
    // The first answer, the first ask for the rest at once, then the pauses.
    const std::chrono::milliseconds least[] = {0ms, 0ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms};
    ASSERT_GE(asked.size(), 4u);
    for (std::size_t i = 1; i < asked.size() && i < std::size(least); ++i) {
      EXPECT_GE(asked[i] - asked[i - 1], least[i]) << "ask " << i;
    }
    // The segment's deadline is about two seconds after it was taken: the
    // pauses fit five asks for the rest into it, where 80 ms fitted twenty.
    EXPECT_LE(asked.size(), 8u);
    EXPECT_EQ(status_of(session).segments_written, 2u);
  }
}

// A body that breaks off again and again is asked for from the byte it
// reached each time, for as long as the segment's deadline allows, and reaches
// the player whole.
TEST(HlsPipeSession, ASegmentThatBreaksAgainAndAgainIsAskedUntilItIsWhole) {
  for (const std::size_t breaks : {3u, 6u}) {
    SCOPED_TRACE(fmt::format("{} breaks", breaks));
    HlsOriginOptions options;
    options.segment_count = 6;
    options.end_list = true;
    HlsOrigin origin(options);
    // Each answer gives 1,000 more bytes (off packet boundaries) and breaks.
    for (std::size_t i = 0; i < breaks; ++i) origin.fault(origin.segment_path(4), HlsFault::reset(1000), 1);
    ASSERT_GT(origin.segment_bytes(4).size(), 1000u * breaks);
    Pipe pipe(origin);
    auto report = pipe.start(origin.media_url());
    auto& session = started(report);
    Player player(session.url(), "");
    publish_in_step(origin, 3);
    ASSERT_TRUE(player.wait_for_end());

    const std::string expected = std::string(hls::kStreamHeader) + origin.concatenated(3, 5);
    EXPECT_TRUE(player.received() == expected) << player.received().size() << " vs " << expected.size();
    EXPECT_EQ(origin.count(origin.segment_path(4)), breaks + 1);
    EXPECT_EQ(status_of(session).segments_written, 3u);
  }
}

// A segment that never ends holds the pipe only until its own deadline, not
// for the head and piece deadlines (here far longer than any wait of the
// test): a body that trickles in (a whole Content-Length, then one packet now
// and then) keeps the packets it gave, a head that never comes gives none,
// and the stream goes on with the next segment.
TEST(HlsPipeSession, ASegmentThatNeverEndsIsLeftAtItsDeadline) {
  struct Case {
    const char* name;
    HlsFault fault;
    bool gives_packets;
  };
  const Case cases[] = {
      {"trickling body", HlsFault::slow_body(188, 400ms), true},
      {"head that never comes", HlsFault::stall_head(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingSink sink;
    HlsOriginOptions options;
    options.segment_count = 6;
    options.end_list = true;
    HlsOrigin origin(options);
    origin.fault(origin.segment_path(4), c.fault);
    const std::size_t size = origin.segment_bytes(4).size();
    ASSERT_GT(size / 188 * 400ms, 60s);  // the trickle would outlast every wait here
    auto timings = fast_timings();
    timings.segment_head_deadline = 60s;
    timings.segment_piece_deadline = 60s;
    Pipe pipe(origin, timings);
    auto report = pipe.start(origin.media_url());
    auto& session = started(report);
    Player player(session.url(), "");
    publish_in_step(origin, 3);
    ASSERT_TRUE(player.wait_for_end(30s));

    const std::string got = player.received();
    const std::string head = std::string(hls::kStreamHeader) + origin.concatenated(3, 3);
    const std::string tail = origin.concatenated(5, 5);
    ASSERT_GE(got.size(), head.size() + tail.size());
    EXPECT_TRUE(got.starts_with(head));
    EXPECT_TRUE(got.ends_with(tail));
    const std::string middle = got.substr(head.size(), got.size() - head.size() - tail.size());
    EXPECT_EQ(middle.size() > 0, c.gives_packets) << middle.size();
    EXPECT_LT(middle.size(), size);
    EXPECT_EQ(middle.size() % 188, 0u);
    EXPECT_TRUE(middle == origin.segment_bytes(4).substr(0, middle.size()));
    EXPECT_EQ(status_of(session).segments_written, 2u);
    bool overdue = false;
    for (const auto& line : sink.lines()) {
      if (line.message == "[hls-pipe] segment süre sınırı aşıldı") overdue = true;
    }
    EXPECT_TRUE(overdue);
    origin.release_stalls();
  }
}

// Byte-range entries reach the player as their ranges, each byte once,
// whatever part of the resource the server answers an entry's ask with: the
// whole of it (Range ignored), the asked part, a part that starts elsewhere,
// or one that runs on past the entry. A part that holds the entry's offset is
// read from there and cut where the entry ends; one that does not is dropped
// and the resource asked for again without Range.
TEST(HlsPipeSession, ByteRangesAreCutToTheirRangesWhateverPartIsAnswered) {
  using Span = std::pair<std::size_t, std::size_t>;  // offset, length
  struct Case {
    const char* name;
    // The answer to the ask for entry 4, from the ranges of entries 3 and 4
    // (entry 5 is published too by then).
    std::function<HlsFault(Span e3, Span e4)> fault;
    bool every_ask;                // the fault answers every ask, not only entry 4's
    std::size_t asks;              // requests for the resource in all
    bool asked_again_whole;        // entry 4 was asked for a second time, without Range
  };
  const Case cases[] = {
      {"range ignored", [](Span, Span) { return HlsFault::ignore_range(); }, true, 3, false},
      {"the part asked", [](Span, Span e4) { return HlsFault::chosen_range(e4.first, e4.first + e4.second - 1); },
       false, 3, false},
      {"another entry's part", [](Span e3, Span) { return HlsFault::chosen_range(e3.first, e3.first + e3.second - 1); },
       false, 4, true},
      {"from the offset to the file's end", [](Span, Span e4) { return HlsFault::chosen_range(e4.first); }, false, 3,
       false},
      {"from earlier to the file's end", [](Span e3, Span) { return HlsFault::chosen_range(e3.first + 100); }, false,
       3, false},
      {"from earlier, ending inside the entry",
       [](Span e3, Span e4) { return HlsFault::chosen_range(e3.first + 100, e4.first + e4.second / 2); }, false, 4,
       false},
      {"from after the offset", [](Span, Span e4) { return HlsFault::chosen_range(e4.first + 188); }, false, 4, true},
      // The Content-Range names the entry, the bytes start 376 before it.
      {"a part whose bytes are not its range",
       [](Span, Span e4) {
         return HlsFault::part(e4.first - 376, e4.first + e4.second - 1,
                               fmt::format("bytes {}-{}/*", e4.first, e4.first + e4.second - 1));
       },
       false, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HlsOriginOptions options;
    options.segment_count = 6;
    options.end_list = true;
    options.byte_ranges = true;
    HlsOrigin origin(options);
    const std::string resource = origin.byte_range_resource_path();
    const HlsFault fault = c.fault(origin.byte_range_of(3), origin.byte_range_of(4));
    if (c.every_ask) origin.fault(resource, fault);
    Pipe pipe(origin);
    auto report = pipe.start(origin.media_url());
    auto& session = started(report);
    Player player(session.url(), "");
    ASSERT_TRUE(origin.wait_for_count(resource, 1));
    ASSERT_TRUE(player.wait_for_bytes(hls::kStreamHeader.size() + origin.segment_bytes(3).size()));
    // Entry 4's ask is the next; the resource holds entry 5 too when it comes.
    if (!c.every_ask) origin.fault(resource, fault, 1);
    origin.publish_next();
    origin.publish_next();
    ASSERT_TRUE(player.wait_for_end());

    const std::string got = player.received();
    const std::string expected = std::string(hls::kStreamHeader) + origin.concatenated(3, 5);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the stream differs from the origin's segments";
    EXPECT_EQ(vantorel::test::decode_errors(got.substr(hls::kStreamHeader.size())), "");
    EXPECT_EQ(status_of(session).segments_written, 3u);
    std::vector<vantorel::test::OriginRequest> asks;
    for (const auto& r : origin.requests()) {
      if (r.path() == resource) asks.push_back(r);
    }
    EXPECT_EQ(asks.size(), c.asks);
    if (c.asked_again_whole && asks.size() >= 3) {
      EXPECT_FALSE(asks[2].has_header("Range"));
    }
  }
}

// A segment asked for whole (no Range) and answered 206 with a part reaches
// the player whole, each byte once: a part from the first byte is followed by
// an ask for the rest from where it ends, any other part is dropped and the
// segment asked for from its first byte ("bytes=0-"). When no answer brings
// it whole, the segment fails where the log and the status show it, and
// what the player got of it is its start, never a part taken for the whole.
TEST(HlsPipeSession, APartAnsweredForAWholeSegmentIsMendedOrFailsVisibly) {
  struct Case {
    const char* name;
    // The answer to the ask for segment 4 (of `size` bytes).
    std::function<HlsFault(std::size_t size)> fault;
    bool every_ask;  // the fault answers every ask for segment 4, not only the first
    bool whole;      // the player gets segment 4 whole; else it fails visibly
    // The Range of the second ask for segment 4 ("" for none).
    std::function<std::string(std::size_t size)> second_range;
  };
  const auto from_start = [](std::size_t) { return std::string("bytes=0-"); };
  const auto the_rest = [](std::size_t size) { return fmt::format("bytes={}-{}", size - 376, size - 1); };
  const Case cases[] = {
      {"starts later", [](std::size_t) { return HlsFault::part(376); }, false, true, from_start},
      {"ends earlier", [](std::size_t size) { return HlsFault::part(0, size - 377); }, false, true, the_rest},
      {"says it is whole, starts later",
       [](std::size_t size) { return HlsFault::part(376, size - 1, fmt::format("bytes 0-{}/{}", size - 1, size)); },
       false, true, from_start},
      {"total smaller than its range",
       [](std::size_t size) { return HlsFault::part(0, size - 1, fmt::format("bytes 0-{}/{}", size - 1, size - 376)); },
       false, true, from_start},
      {"total unknown",
       [](std::size_t size) { return HlsFault::part(0, size - 1, fmt::format("bytes 0-{}/*", size - 1)); }, false, true,
       from_start},
      {"no Content-Range", [](std::size_t size) { return HlsFault::part(0, size - 1, ""); }, false, true,
       from_start},
      {"starts later, every time", [](std::size_t) { return HlsFault::part(376); }, true, false, from_start},
      {"ends earlier, every time", [](std::size_t size) { return HlsFault::part(0, size - 377); }, true, false,
       the_rest},
      // The whole body, but a total that promises more: the rest it promises
      // cannot be had.
      {"total larger than the resource",
       [](std::size_t size) { return HlsFault::part(0, size - 1, fmt::format("bytes 0-{}/{}", size - 1, size + 376)); },
       false, false, [](std::size_t size) { return fmt::format("bytes={}-{}", size, size + 375); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingSink sink;
    HlsOriginOptions options;
    options.segment_count = 6;
    options.end_list = true;
    HlsOrigin origin(options);
    const std::string path = origin.segment_path(4);
    const std::string& segment = origin.segment_bytes(4);
    ASSERT_GT(segment.size(), 188u * 20);
    ASSERT_EQ(segment.size() % 188, 0u);
    const HlsFault fault = c.fault(segment.size());
    if (c.every_ask) {
      origin.fault(path, fault);
    } else {
      origin.fault(path, fault, 1);
    }
    Pipe pipe(origin);
    auto report = pipe.start(origin.media_url());
    auto& session = started(report);
    Player player(session.url(), "");
    publish_in_step(origin, 3);
    ASSERT_TRUE(player.wait_for_end());

    const std::string got = player.received();
    const std::string head = std::string(hls::kStreamHeader) + origin.concatenated(3, 3);
    const std::string tail = origin.concatenated(5, 5);
    ASSERT_GE(got.size(), head.size() + tail.size());
    ASSERT_TRUE(got.starts_with(head));
    ASSERT_TRUE(got.ends_with(tail));
    const std::string middle = got.substr(head.size(), got.size() - head.size() - tail.size());
    const auto status = status_of(session);
    bool failed_in_log = false;
    for (const auto& line : sink.lines()) {
      if (line.message.starts_with("[hls-pipe] segment atlandı (regular)") ||
          line.message.starts_with("[hls-pipe] segmentin kalanı atlandı (regular)")) {
        failed_in_log = true;
      }
    }
    if (c.whole) {
      EXPECT_EQ(middle.size(), segment.size());
      EXPECT_TRUE(middle == segment) << "segment 4 reached the player changed";
      EXPECT_EQ(vantorel::test::decode_errors(got.substr(hls::kStreamHeader.size())), "");
      EXPECT_EQ(status.segments_written, 3u);
      EXPECT_FALSE(failed_in_log);
    } else {
      EXPECT_LE(middle.size(), segment.size());
      EXPECT_TRUE(middle == segment.substr(0, middle.size())) << "what the player got of segment 4 is not its start";
      EXPECT_EQ(status.segments_written, 2u) << "a segment that was not had whole counted as written";
      EXPECT_TRUE(failed_in_log) << "the segment failed without a log line";
    }
    std::vector<vantorel::test::OriginRequest> asks;
    for (const auto& r : origin.requests()) {
      if (r.path() == path) asks.push_back(r);
    }
    EXPECT_GE(asks.size(), 2u) << "segment 4 was asked for once";
    if (asks.size() >= 2) {
      EXPECT_FALSE(asks[0].has_header("Range"));
      EXPECT_EQ(asks[1].header("Range"), c.second_range(segment.size()));
    }
  }
}

// An entry "#EXT-X-BYTERANGE:0@N" names no byte of its resource: it is
// refused with a log line and never asked for (an ask without Range would
// bring the whole file), and the stream goes on with the next entry.
TEST(HlsPipeSession, AnEmptyByteRangeEntryIsRefusedAndTheStreamGoesOn) {
  CapturingSink sink;
  const auto& media = vantorel::test::ts_media(3);
  const std::string file = media.segments[0] + media.segments[1] + media.segments[2];
  const std::size_t first = media.segments[0].size();
  const std::size_t second = media.segments[1].size();
  vantorel::test::FakeKickApi api;
  const auto playlist = [&](bool later) {
    std::string text = "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    text += fmt::format("#EXTINF:1.0,\n#EXT-X-BYTERANGE:{}@0\nmedia.ts\n", first);
    if (later) {
      text += fmt::format("#EXTINF:1.0,\n#EXT-X-BYTERANGE:0@{}\nmedia.ts\n", first);
      text += fmt::format("#EXTINF:1.0,\n#EXT-X-BYTERANGE:{}@{}\nmedia.ts\n", second, first);
      text += "#EXT-X-ENDLIST\n";
    }
    vantorel::test::FakeAnswer answer;
    answer.body = text;
    answer.content_type = "application/vnd.apple.mpegurl";
    return answer;
  };
  api.answer_once("/live/index.m3u8", playlist(false));
  api.answer("/live/index.m3u8", playlist(true));
  api.answer_others([&file](const vantorel::test::RecordedRequest& request) {
    vantorel::test::FakeAnswer answer;
    answer.content_type = "video/mp2t";
    if (request.path() != "/live/media.ts") {
      answer.status = 404;
      return answer;
    }
    answer.status = 200;
    answer.body = file;
    if (request.has_header("Range")) {
      const std::string range = request.header("Range");
      const std::size_t dash = range.find('-');
      const std::size_t from = std::stoull(range.substr(6, dash - 6));
      const std::size_t to = std::min<std::size_t>(std::stoull(range.substr(dash + 1)), file.size() - 1);
      answer.status = 206;
      answer.body = file.substr(from, to - from + 1);
      answer.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, to, file.size()));
    }
    return answer;
  });
  Pipe pipe(api.policy());
  auto report = pipe.start(api.origin() + "/live/index.m3u8");
  auto& session = started(report);
  Player player(session.url(), "");
  ASSERT_TRUE(player.wait_for_end());

  const std::string expected = std::string(hls::kStreamHeader) + media.segments[0] + media.segments[1];
  EXPECT_EQ(player.received().size(), expected.size());
  EXPECT_TRUE(player.received() == expected) << "the stream is not the two entries with bytes";
  const auto asks = api.requests_to("/live/media.ts");
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].header("Range"), fmt::format("bytes=0-{}", first - 1));
  EXPECT_EQ(asks[1].header("Range"), fmt::format("bytes={}-{}", first, first + second - 1));
  bool refused = false;
  for (const auto& line : sink.lines()) {
    if (line.message ==
        "[hls-pipe] segment atlandı (regular): Bilinmeyen sistem hatası: Segment bayt aralığı boş (0 bayt)") {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(status_of(session).segments_written, 2u);
}

TEST(HlsPipeSession, StreamsThatCannotBePipedArePlayedDirectly) {
  struct Case {
    const char* name;
    HlsFault fault;
    bool expect_stream_url;  // the URL as passed in, else the media playlist's final URL
  };
  const Case cases[] = {
      {"encrypted", HlsFault::encrypted(), false},
      {"fmp4", HlsFault::fmp4(), false},
      {"not a playlist", HlsFault::not_playlist(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HlsOrigin origin;
    origin.fault(origin.options().media_path, c.fault);
    Pipe pipe(origin);
    auto report = pipe.start(origin.media_url());
    ASSERT_TRUE(report.has_value());
    auto* direct = std::get_if<hls::PipeDirect>(&*report);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->url, origin.media_url());
  }
}

TEST(HlsPipeSession, NotAPlaylistAfterARedirectNamesTheUrlAsPassedIn) {
  HlsOrigin origin;
  origin.fault("/start.m3u8", HlsFault::redirect("/live/other.m3u8"));
  origin.fault("/live/other.m3u8", HlsFault::not_playlist());
  Pipe pipe(origin);
  auto report = pipe.start(origin.url("/start.m3u8"));
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(std::holds_alternative<hls::PipeDirect>(*report));
  EXPECT_EQ(std::get<hls::PipeDirect>(*report).url, origin.url("/start.m3u8"));
}

TEST(HlsPipeSession, AMasterPlaylistIsFollowedToItsPreferredVariant) {
  struct Case {
    std::vector<std::uint32_t> heights;
    std::uint32_t chosen;
  };
  const Case cases[] = {{{480, 1080, 720}, 1080}, {{936, 720}, 720}, {{480, 936}, 936}};
  for (const auto& c : cases) {
    HlsOriginOptions options;
    options.variant_heights = c.heights;
    HlsOrigin origin(options);
    Pipe pipe(origin);
    auto report = pipe.start(origin.master_url());
    auto& session = started(report);
    EXPECT_EQ(origin.count(origin.variant_path(c.chosen)), 1u) << c.chosen;
    for (auto height : c.heights) {
      if (height != c.chosen) {
        EXPECT_EQ(origin.count(origin.variant_path(height)), 0u) << height;
      }
    }
    (void)session;
  }
}

TEST(HlsPipeSession, StartFailuresCarryTheirTexts) {
  HlsOrigin origin;
  origin.fault(origin.options().media_path, HlsFault::http_status(500));
  Pipe pipe(origin);
  auto report = pipe.start(origin.media_url());
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(std::holds_alternative<hls::PipeFailed>(*report));
  EXPECT_EQ(std::get<hls::PipeFailed>(*report).error.display_text(),
            "Bilinmeyen sistem hatası: HLS playlist HTTP 500 döndürdü");
}

TEST(HlsPipeSession, OnlyOneLevelOfMasterPlaylistIsFollowedAndVariantsPassTheGuard) {
  const std::string master_of = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000,RESOLUTION=1920x1080\n";
  vantorel::test::FakeKickApi api;
  auto playlist = [](std::string body) {
    vantorel::test::FakeAnswer answer = vantorel::test::FakeAnswer::json(std::move(body));
    answer.content_type = "application/vnd.apple.mpegurl";
    return answer;
  };
  api.answer("/nested.m3u8", playlist(master_of + "inner.m3u8\n"));
  api.answer("/inner.m3u8", playlist(master_of + "deeper.m3u8\n"));
  api.answer("/private.m3u8", playlist(master_of + "http://10.0.0.1/live.m3u8\n"));

  hls::PipeRuntime runtime;
  auto client = vantorel::test::make_pipe_client(runtime.executor(), api.policy(), fast_timings());
  hls::SessionOptions options;
  options.timings = fast_timings();
  options.url_policy = api.policy();

  auto nested = hls::start_session_blocking(runtime.executor(), api.origin() + "/nested.m3u8", {}, client, options);
  ASSERT_TRUE(nested && std::holds_alternative<hls::PipeDirect>(*nested));
  EXPECT_EQ(std::get<hls::PipeDirect>(*nested).url, api.origin() + "/inner.m3u8");
  EXPECT_EQ(api.count("/deeper.m3u8"), 0u);

  auto refused = hls::start_session_blocking(runtime.executor(), api.origin() + "/private.m3u8", {}, client, options);
  ASSERT_TRUE(refused && std::holds_alternative<hls::PipeFailed>(*refused));
  EXPECT_EQ(std::get<hls::PipeFailed>(*refused).error.display_text(),
            "Geçersiz işlem veya parametre: Yerel veya özel ağ adreslerine akış isteği yapılamaz");
}

TEST(HlsPipeSession, TheServerAnswersOtherRequestsAndWaitsForThePlayer) {
  HlsOrigin origin;
  Pipe pipe(origin);
  auto report = pipe.start(origin.media_url());
  auto& session = started(report);
  const std::string path = session.url().substr(session.url().find("/live/"));
  {
    Player other(session.url(), "GET /live/other.ts HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(other.wait_for_end());
    EXPECT_EQ(other.received(), hls::kNotFoundAnswer);
  }
  {
    Player head(session.url(), "hEaD " + path + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(head.wait_for_end());
    EXPECT_EQ(head.received(), hls::kStreamHeader);
  }
  {
    Player post(session.url(), "POST " + path + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(post.wait_for_end());
    EXPECT_EQ(post.received(), hls::kMethodNotAllowedAnswer);
  }
  // The player still gets the stream after those.
  Player player(session.url(), "get " + path + "?x=1 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(player.wait_for_bytes(hls::kStreamHeader.size() + origin.segment_bytes(3).size()));
  EXPECT_EQ(player.received().substr(0, hls::kStreamHeader.size()), hls::kStreamHeader);
}

TEST(HlsPipeSession, ReleasingTheSessionEndsTheResponseAndThePoller) {
  HlsOrigin origin;
  Pipe pipe(origin);
  auto report = pipe.start(origin.media_url());
  auto* started_report = std::get_if<hls::PipeStarted>(&*report);
  ASSERT_NE(started_report, nullptr);
  Player player(started_report->session->url(), "");
  ASSERT_TRUE(player.wait_for_bytes(hls::kStreamHeader.size() + origin.segment_bytes(3).size()));
  started_report->session.reset();
  ASSERT_TRUE(player.wait_for_end());
  // The poller has stopped polling.
  const auto polls = origin.count(origin.options().media_path);
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(origin.count(origin.options().media_path), polls + 1);
}

TEST(HlsPipeSession, APlayerThatNeverComesLeavesTheConnectError) {
  HlsOrigin origin;
  auto timings = fast_timings();
  timings.accept_deadline = 100ms;
  Pipe pipe(origin, timings);
  auto report = pipe.start(origin.media_url());
  auto& session = started(report);
  for (int i = 0; i < 400 && !status_of(session).error; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status_of(session).error, std::optional<std::string>("mpv yerel akış soketine zamanında bağlanmadı"));
}

TEST(HlsPipeSession, ASilentClientIsDroppedWhenTheSessionIsReleased) {
  HlsOrigin origin;
  auto timings = fast_timings();
  timings.request_read_deadline = 60s;
  Pipe pipe(origin, timings);
  auto report = pipe.start(origin.media_url());
  auto* started_report = std::get_if<hls::PipeStarted>(&*report);
  ASSERT_NE(started_report, nullptr);
  Player silent(started_report->session->url(), "GET ");  // never finishes its request
  std::this_thread::sleep_for(50ms);
  started_report->session.reset();
  EXPECT_TRUE(silent.wait_for_end(10s));
  EXPECT_EQ(silent.received(), "");
}

TEST(HlsPipePoller, TicksStayOnTheGridAndSkipMissedPoints) {
  const auto origin = hls::MonoClock::time_point{} + 1s;
  EXPECT_EQ(hls::next_grid_point(origin, 200ms, origin + 10ms), origin + 200ms);
  EXPECT_EQ(hls::next_grid_point(origin, 200ms, origin + 200ms), origin + 400ms);
  EXPECT_EQ(hls::next_grid_point(origin, 200ms, origin + 1050ms), origin + 1200ms);
}

TEST(HlsPipeSession, SessionIdsCountUpWithTheSubSecondClock) {
  const std::string a = hls::next_session_id();
  const std::string b = hls::next_session_id();
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(std::stoull(b.substr(0, 8), nullptr, 16), std::stoull(a.substr(0, 8), nullptr, 16) + 1);
  EXPECT_LT(std::stoull(a.substr(8), nullptr, 16), 1'000'000'000ull);
}

}  // namespace

}  // namespace hls_pipe_session_test
