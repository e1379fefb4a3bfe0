#include "services/hls_pipe/pipe_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

namespace hls_pipe_status_test {

namespace {

namespace hls = vantorel::services::hls_pipe;
using hls::MonoClock;
using hls::PipeMode;
using hls::SharedPipeStatus;
using std::chrono::milliseconds;

// A fixed instant: the tests never look at the real clock.
const MonoClock::time_point kT0 = MonoClock::time_point{} + std::chrono::hours(1);

TEST(HlsPipeStatus, UnusableDurationsCountTwoSeconds) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double duration;
    double counted;
  };
  for (const Case c : {Case{0.0, 2.0}, Case{-1.0, 2.0}, Case{inf, 2.0}, Case{-inf, 2.0}, Case{nan, 2.0},
                       Case{3.5, 3.5}, Case{0.001, 0.001}}) {
    SCOPED_TRACE(c.duration);
    SharedPipeStatus s;
    s.status.mode = PipeMode::StandardTs;
    s.status.media_secs_written = 10.0;
    hls::record_complete_segment(s, c.duration, kT0, kT0 + milliseconds(100));
    EXPECT_DOUBLE_EQ(s.status.media_secs_written, 10.0 + c.counted);
    EXPECT_EQ(s.status.segments_written, 1u);
  }
}

TEST(HlsPipeStatus, StandardModeMarksFromTheSecondSegment) {
  SharedPipeStatus s;
  s.status.mode = PipeMode::StandardTs;
  hls::record_complete_segment(s, 4.0, kT0, kT0 + milliseconds(30000));
  EXPECT_FALSE(s.status.last_update);
  EXPECT_EQ(s.status.segments_written, 1u);

  const auto second = kT0 + milliseconds(30010);
  hls::record_complete_segment(s, 4.0, second, second);  // at once: still marks
  ASSERT_TRUE(s.status.last_update);
  EXPECT_EQ(*s.status.last_update, second);
  EXPECT_DOUBLE_EQ(s.status.media_at_last_update, 8.0);
  EXPECT_EQ(s.status.segments_written, 2u);
}

TEST(HlsPipeStatus, FirstSegmentMarkThresholdInOtherModes) {
  struct Case {
    PipeMode mode;
    double duration;
    std::int64_t waited_ms;  // negative: `taken` lies after `now`
    bool marks;
  };
  const Case cases[] = {
      {PipeMode::Prefetch, 4.0, 500, false},   {PipeMode::Prefetch, 4.0, 900, true},
      {PipeMode::LlhlsPart, 4.0, 799, false},  {PipeMode::LlhlsPart, 4.0, 800, true},
      {PipeMode::Prefetch, 1.0, 440, false},   {PipeMode::Prefetch, 1.0, 450, true},
      {PipeMode::LlhlsPart, 0.0, 790, false},  {PipeMode::LlhlsPart, 0.0, 800, true},  // counted as 2 s
      {PipeMode::Prefetch, 0.5, -5000, false}, {PipeMode::LlhlsPart, 0.3, 130, false},
      {PipeMode::LlhlsPart, 0.3, 140, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << hls::pipe_mode_name(c.mode) << " " << c.duration << " s after "
                                    << c.waited_ms << " ms");
    SharedPipeStatus s;
    s.status.mode = c.mode;
    const auto now = kT0 + milliseconds(c.waited_ms);
    hls::record_complete_segment(s, c.duration, kT0, now);
    EXPECT_EQ(s.status.last_update.has_value(), c.marks);
    if (c.marks) {
      EXPECT_EQ(*s.status.last_update, now);
      EXPECT_DOUBLE_EQ(s.status.media_at_last_update, s.status.media_secs_written);
    }

    // The second segment marks whatever its timing.
    hls::record_complete_segment(s, c.duration, now, now);
    ASSERT_TRUE(s.status.last_update);
    EXPECT_EQ(*s.status.last_update, now);
    EXPECT_DOUBLE_EQ(s.status.media_at_last_update, s.status.media_secs_written);
  }
}

TEST(HlsPipeStatus, CountersSaturate) {
  SharedPipeStatus s;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  s.status.bytes_written = kMax - 5;
  hls::add_bytes_written(s, 3);
  EXPECT_EQ(s.status.bytes_written, kMax - 2);
  hls::add_bytes_written(s, 10);
  EXPECT_EQ(s.status.bytes_written, kMax);

  s.status.segments_written = kMax;
  hls::record_complete_segment(s, 2.0, kT0, kT0);
  EXPECT_EQ(s.status.segments_written, kMax);
  EXPECT_TRUE(s.status.last_update);
}

TEST(HlsPipeStatus, FirstErrorWins) {
  SharedPipeStatus s;
  hls::record_first_error(s, "mpv yerel akış soketine zamanında bağlanmadı");
  hls::record_first_error(s, "HLS playlist HTTP 404 ile sonlandı");
  EXPECT_EQ(s.status.error, std::optional<std::string>("mpv yerel akış soketine zamanında bağlanmadı"));
}

TEST(HlsPipeStatus, LiveTotalRefresh) {
  SharedPipeStatus s;
  hls::set_live_total(s, 120.5, kT0);
  ASSERT_TRUE(s.status.uptime_base);
  EXPECT_EQ(*s.status.uptime_base, kT0);
  EXPECT_DOUBLE_EQ(s.status.live_total_secs, 120.5);
  hls::set_live_total(s, 130.0, kT0 + milliseconds(9000));
  EXPECT_EQ(*s.status.uptime_base, kT0 + milliseconds(9000));
  EXPECT_DOUBLE_EQ(s.status.live_total_secs, 130.0);
}

// Each poll that queues entries moves the edge to the end of the newest one;
// hints still announced lie ahead of it (their segments are not complete).
TEST(HlsPipeStatus, QueuedEntriesMoveTheEdge) {
  SharedPipeStatus s;
  s.status.queued_media_secs = 2.0;  // the start-up entries
  hls::record_edge(s, 1.0, 0.0, 1.0, kT0);
  EXPECT_DOUBLE_EQ(s.status.edge_media_secs, 3.0);
  EXPECT_DOUBLE_EQ(s.status.edge_step_secs, 1.0);
  EXPECT_EQ(s.status.edge_seen_at, kT0);

  // Prefetch: two hints (2 s each) queued at start-up; a poll adds a third
  // while listing two: the first hint is now a complete segment.
  SharedPipeStatus p;
  p.status.queued_media_secs = 4.0;
  hls::record_edge(p, 2.0, 4.0, 2.0, kT0 + milliseconds(200));
  EXPECT_DOUBLE_EQ(p.status.edge_media_secs, 2.0);
  EXPECT_DOUBLE_EQ(p.status.queued_media_secs, 6.0);
  EXPECT_EQ(p.status.edge_seen_at, kT0 + milliseconds(200));
}

// A segment must be whole a number of its durations after the live edge
// passed its end: at once for one behind the edge, later for a hint the edge
// has yet to reach.
TEST(HlsPipeStatus, ASegmentsDeadlineFollowsItsDurationAndTheEdge) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    bool edge_seen;
    double edge;        // edge_media_secs
    double step;        // edge_step_secs
    int seen_ago_ms;    // how long before the take the edge was seen
    double start;       // the segment's start on the queued axis
    double duration;
    double share;       // allowance in durations
    double expected;    // seconds after the take
  };
  const Case cases[] = {
      {"behind the edge", true, 10.0, 2.0, 0, 4.0, 2.0, 2.0, 4.0},
      {"ends at the edge", true, 6.0, 2.0, 0, 4.0, 2.0, 2.0, 4.0},
      {"a hint ahead of the edge", true, 4.0, 2.0, 0, 4.0, 2.0, 2.0, 6.0},
      {"the edge moved on with the clock", true, 4.0, 2.0, 500, 4.0, 2.0, 2.0, 5.5},
      {"the clock moves the edge one step at most", true, 4.0, 1.0, 5000, 6.0, 2.0, 2.0, 7.0},
      {"no edge seen yet", false, 0.0, 0.0, 0, 4.0, 2.0, 2.0, 4.0},
      {"unusable duration counts two seconds", true, 10.0, 2.0, 0, 4.0, nan, 2.0, 4.0},
      {"another share", true, 10.0, 2.0, 0, 4.0, 1.0, 3.0, 3.0},
      // Durations no stream has: the longest wait, not a sum past the clock's range.
      {"an absurd duration behind the edge", true, 2e10, 2.0, 0, 4.0, 1e10, 2.0, hls::kLongestSegmentWaitSecs},
      {"an absurd duration ahead of the edge", true, 4.0, 1e10, 0, 4.0, 1e10, 2.0, hls::kLongestSegmentWaitSecs},
      {"the largest duration", true, 4.0, 2.0, 0, 4.0, std::numeric_limits<double>::max(), 2.0,
       hls::kLongestSegmentWaitSecs},
      {"an absurd share", true, 10.0, 2.0, 0, 4.0, 2.0, 1e300, hls::kLongestSegmentWaitSecs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedPipeStatus s;
    if (c.edge_seen) s.status.edge_seen_at = kT0 - milliseconds(c.seen_ago_ms);
    s.status.edge_media_secs = c.edge;
    s.status.edge_step_secs = c.step;
    const auto deadline = hls::segment_deadline(s, c.start, c.duration, c.share, kT0);
    EXPECT_NEAR(std::chrono::duration<double>(deadline - kT0).count(), c.expected, 1e-6);
  }
}

TEST(HlsPipeStatus, PoisonedStatusIsLeftAlone) {
  SharedPipeStatus s;
  s.poisoned = true;
  s.status.mode = PipeMode::Prefetch;
  hls::add_bytes_written(s, 940);
  hls::record_complete_segment(s, 2.0, kT0, kT0 + milliseconds(5000));
  hls::record_complete_segment(s, 2.0, kT0, kT0 + milliseconds(5000));
  hls::record_first_error(s, "x");
  hls::set_live_total(s, 10.0, kT0);

  EXPECT_EQ(s.status.bytes_written, 0u);
  EXPECT_EQ(s.status.segments_written, 0u);
  EXPECT_DOUBLE_EQ(s.status.media_secs_written, 0.0);
  EXPECT_FALSE(s.status.last_update);
  EXPECT_FALSE(s.status.error);
  EXPECT_FALSE(s.status.uptime_base);
  // The mutex was released each time.
  EXPECT_TRUE(s.mutex.try_lock());
  s.mutex.unlock();
}

}  // namespace

}  // namespace hls_pipe_status_test
