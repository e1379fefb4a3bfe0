// The statistics sample as a pure function of the readings and the slot
// state: latency in direct and pipe mode, the catch-up thresholds, the
// past-stream timeline, the time shift and the drift reference.

#include "services/mpv_player/stats.hpp"

#include "services/hls_pipe/pipe_status.hpp"
#include "services/hls_pipe/ts_time_stamp.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace mpv_stats_test {

namespace {

namespace mpv = vantorel::services::mpv_player;
using namespace std::chrono_literals;

const mpv::SlotInstant t0 = mpv::SlotInstant{} + 1000s;

// A live slot that plays, with its drift reference at the current position.
mpv::SlotThreadState playing_live(double position) {
  mpv::SlotThreadState s;
  s.live_url = "https://stream.example/live.m3u8";
  s.loaded = true;
  s.playing = true;
  s.restarted = true;
  s.first_pos = position;
  s.drift_ref = mpv::DriftRef{t0, position};
  s.last_pos = position;
  return s;
}

mpv::SampleReadings live_readings(double cache, double position) {
  mpv::SampleReadings r;
  r.cache = cache;
  r.pause = false;
  r.position = position;
  r.range = {position - 20.0, position};
  return r;
}

mpv::PipeSnapshot standard_ts(double media_clock, bool has_update) {
  mpv::PipeSnapshot p;
  p.latency_offset_secs = 1.1;
  p.media_clock_secs = media_clock;
  p.has_update = has_update;
  return p;
}

// Applies the plan's speed change as a libmpv that accepts it.
mpv::SamplePlan sample(mpv::SlotThreadState& s, const mpv::SampleReadings& r,
                       const std::optional<mpv::PipeSnapshot>& pipe, mpv::SlotInstant now) {
  auto plan = mpv::plan_sample(s, "main", r, pipe, now);
  mpv::finish_speed_change(s, plan, true);
  return plan;
}

TEST(MpvStatsSample, DirectLatencyStartsAndStopsCatchUpAtItsThresholds) {
  auto s = playing_live(50.0);
  // Playback keeps pace with the clock: no drift.
  auto plan = sample(s, live_readings(1.0, 50.0), std::nullopt, t0);
  EXPECT_DOUBLE_EQ(plan.stats.latency_sec, 2.25);
  EXPECT_FALSE(plan.set_speed.has_value());
  EXPECT_DOUBLE_EQ(plan.stats.playback_speed, 1.0);

  plan = sample(s, live_readings(1.5, 50.5), std::nullopt, t0 + 500ms);
  EXPECT_DOUBLE_EQ(plan.stats.latency_sec, 2.75);
  ASSERT_TRUE(plan.set_speed.has_value());
  EXPECT_DOUBLE_EQ(*plan.set_speed, 1.04);
  EXPECT_DOUBLE_EQ(plan.stats.playback_speed, 1.04);
  EXPECT_TRUE(s.catch_up);

  auto r = live_readings(0.3, 51.0);
  r.speed = 1.04;
  plan = sample(s, r, std::nullopt, t0 + 1000ms);
  EXPECT_DOUBLE_EQ(plan.stats.latency_sec, 1.55);
  ASSERT_TRUE(plan.set_speed.has_value());
  EXPECT_DOUBLE_EQ(*plan.set_speed, 1.0);
  EXPECT_DOUBLE_EQ(plan.stats.playback_speed, 1.0);
  EXPECT_FALSE(s.catch_up);
}

TEST(MpvStatsSample, DirectCatchUpStartsOnlyAboveItsStartAndStopsAtItsStopThreshold) {
  struct Case {
    double cache;
    bool catching_up;
    double latency;
    std::optional<double> speed;
  };
  const Case cases[] = {
      {1.35, false, 2.6, std::nullopt},  // on the start threshold: not yet
      {1.36, false, 2.61, 1.04},
      {0.35, true, 1.6, 1.0},            // on the stop threshold: stops
      {0.36, true, 1.61, std::nullopt},
  };
  for (const Case& c : cases) {
    auto s = playing_live(50.0);
    s.catch_up = c.catching_up;
    const auto plan = mpv::plan_sample(s, "main", live_readings(c.cache, 50.0), std::nullopt, t0);
    EXPECT_NEAR(plan.stats.latency_sec, c.latency, 1e-9) << c.cache;
    EXPECT_EQ(plan.set_speed, c.speed) << c.cache;
  }
}

TEST(MpvStatsSample, FailedSpeedSetterLeavesCatchUpOffSoTheNextSampleRetries) {
  auto s = playing_live(50.0);
  auto plan = mpv::plan_sample(s, "main", live_readings(1.5, 50.0), std::nullopt, t0);
  ASSERT_TRUE(plan.set_speed.has_value());
  mpv::finish_speed_change(s, plan, false);
  EXPECT_FALSE(s.catch_up);
  EXPECT_DOUBLE_EQ(plan.stats.playback_speed, 1.0);
  plan = mpv::plan_sample(s, "main", live_readings(1.5, 50.5), std::nullopt, t0 + 500ms);
  EXPECT_TRUE(plan.set_speed.has_value());
}

struct PipeCase {
  const char* name;
  double cache;
  double media_clock;  // the played time is 0, so this is the backlog
  bool has_update;
  bool catching_up;
  double latency;
  std::optional<double> speed;
};

class MpvStatsPipe : public testing::TestWithParam<PipeCase> {};

TEST_P(MpvStatsPipe, LatencyAndCatchUpFollowTheBacklog) {
  const PipeCase& c = GetParam();
  auto s = playing_live(10.0);
  s.catch_up = c.catching_up;
  const auto plan = mpv::plan_sample(s, "main", live_readings(c.cache, 10.0), standard_ts(c.media_clock, c.has_update), t0);
  EXPECT_NEAR(plan.stats.latency_sec, c.latency, 1e-9);
  EXPECT_EQ(plan.set_speed, c.speed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MpvStatsPipe,
    testing::Values(PipeCase{"backlog_starts", 1.6, 0.5, true, false, 2.7, 1.04},
                    PipeCase{"small_backlog_with_update_waits", 1.6, 0.3, true, false, 2.7, std::nullopt},
                    PipeCase{"no_update_starts", 1.6, 0.3, false, false, 2.7, 1.04},
                    PipeCase{"on_the_start_threshold_waits", 1.5, 0.5, true, false, 2.6, std::nullopt},
                    PipeCase{"on_the_stop_threshold_stops", 0.5, 0.3, true, true, 1.6, 1.0},
                    PipeCase{"update_and_small_backlog_stop", 0.9, 0.2, true, true, 2.0, 1.0},
                    PipeCase{"below_stop_threshold", 0.4, 0.1, false, true, 1.5, 1.0},
                    PipeCase{"between_thresholds_keeps", 1.2, 0.5, true, true, 2.3, std::nullopt}),
    [](const testing::TestParamInfo<PipeCase>& info) { return info.param.name; });

// Through the pipe the latency is the distance from the playback position to
// the live edge the pipe saw, on the axis of the stream it sends. Each case is
// a pipe status as the pipe leaves it (the newest entry seen `seen_ago`
// seconds before the sample, `written` seconds written, the last write 0.1 s
// after the sighting) and a position `played` seconds past the first one.
struct EdgeCase {
  const char* name;
  double edge;      // the edge when last seen
  double seen_ago;  // seconds
  double step;      // the newest entry's duration
  double written;
  std::optional<double> played;  // none: no first position yet
  double cache;
  bool catching_up;
  double latency;
  std::optional<double> speed;
  double first_pos = 100.0;
};

class MpvStatsPipeEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(MpvStatsPipeEdge, LatencyIsTheDistanceToTheEdgeThePipeSaw) {
  namespace hls = vantorel::services::hls_pipe;
  const EdgeCase& c = GetParam();
  hls::SharedPipeStatus shared;
  const auto now = hls::MonoClock::time_point{} + 900s;
  const auto seen_at =
      now - std::chrono::duration_cast<hls::MonoClock::duration>(std::chrono::duration<double>(c.seen_ago));
  shared.status.start = now - 60s;
  shared.status.mode = hls::PipeMode::StandardTs;
  shared.status.queued_media_secs = c.edge - c.step;
  hls::record_edge(shared, c.step, 0.0, c.step, seen_at);
  const int segments = static_cast<int>(c.written / c.step + 0.5);
  for (int i = 0; i < segments; ++i) hls::record_complete_segment(shared, c.step, seen_at, seen_at);
  shared.status.last_update = seen_at + 100ms;
  const auto pipe = mpv::snapshot_pipe_status(shared, hls::PipeMode::StandardTs, now);

  const double position = c.first_pos + c.played.value_or(0.0);
  auto s = playing_live(position);
  s.first_pos = c.played ? std::optional<double>(c.first_pos) : std::nullopt;
  s.catch_up = c.catching_up;
  const auto plan = mpv::plan_sample(s, "main", live_readings(c.cache, position), pipe, t0);
  EXPECT_NEAR(plan.stats.latency_sec, c.latency, 1e-6);
  EXPECT_EQ(plan.set_speed, c.speed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MpvStatsPipeEdge,
    testing::Values(
        // 1 s segments. Joined 2 s behind the edge: the catch-up starts.
        EdgeCase{"joined_2s_behind_starts", 7.0, 0.2, 1.0, 7.0, 5.2, 0.8, false, 2.0, 1.04},
        EdgeCase{"near_the_edge_leaves_the_speed", 7.0, 0.2, 1.0, 7.0, 5.8, 0.4, false, 1.4, std::nullopt},
        EdgeCase{"a_fifth_of_a_second_past_the_goal_starts", 7.0, 0.2, 1.0, 7.0, 5.5, 0.4, false, 1.7, 1.04},
        EdgeCase{"trimmed_to_one_segment_stops", 7.0, 0.2, 1.0, 7.0, 6.05, 0.3, true, 1.15, 1.0},
        EdgeCase{"still_above_the_stop_threshold_goes_on", 7.0, 0.2, 1.0, 7.0, 5.7, 0.3, true, 1.5, std::nullopt},
        // The edge advances with the clock from its last sighting, however
        // long the playlist names nothing new: the broadcast goes on.
        EdgeCase{"a_late_segment_leaves_the_edge_moving_with_the_clock", 7.0, 3.0, 1.0, 7.0, 5.5, 0.5, false, 4.5,
                 1.04},
        // A first position that is the stream's zero, not where playback began.
        EdgeCase{"a_first_position_beyond_the_written_media_counts_the_cache", 7.0, 0.2, 1.0, 7.0, 1000.0, 1.6,
                 false, 1.8, 1.04, 0.0},
        EdgeCase{"six_second_segments_6_5_behind_keeps", 42.0, 0.5, 6.0, 42.0, 36.0, 3.0, false, 6.5, std::nullopt},
        EdgeCase{"six_second_segments_7_5_behind_starts", 42.0, 0.5, 6.0, 42.0, 35.0, 3.0, false, 7.5, 1.04}),
    [](const testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

// Spans from playlists (an entry's duration) become instants: one no stream
// has is held to a day instead of carrying the instant past the clock's range.
TEST(MpvSlotSpans, AnInstantAfterASpanStaysInTheClocksRange) {
  struct Case {
    double secs;
    double expected;
  };
  const Case cases[] = {
      {1.5, 1.5},
      {-2.0, -2.0},
      {1e10, mpv::kLongestSpanSecs},
      {-1e10, -mpv::kLongestSpanSecs},
      {std::numeric_limits<double>::infinity(), mpv::kLongestSpanSecs},
      {std::numeric_limits<double>::quiet_NaN(), 0.0},
  };
  const mpv::SlotInstant at = mpv::SlotClock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_NEAR(std::chrono::duration<double>(mpv::after_secs(at, c.secs) - at).count(), c.expected, 1e-6);
  }
}

TEST(MpvStatsSample, PausingOrBufferingEndsCatchUpAtTheNextSample) {
  for (const bool paused : {true, false}) {
    auto s = playing_live(10.0);
    s.catch_up = true;
    auto r = live_readings(3.0, 10.0);
    r.pause = paused;
    r.buffering = !paused;
    const auto plan = mpv::plan_sample(s, "main", r, std::nullopt, t0);
    EXPECT_EQ(plan.set_speed, std::optional<double>(1.0)) << paused;
  }
  // Not playing (yet): catch-up is left as it is.
  auto s = playing_live(10.0);
  s.playing = false;
  s.catch_up = true;
  EXPECT_FALSE(mpv::plan_sample(s, "main", live_readings(3.0, 10.0), std::nullopt, t0).set_speed.has_value());
}

TEST(MpvStatsSample, PastStreamTimelineUsesTheLongestOfDurationHintAndPosition) {
  mpv::SlotThreadState s;
  s.live_url = "https://stream.example/live.m3u8";
  s.playing = true;
  s.loaded = true;
  s.vod_mode = true;
  s.timeshifted = true;
  s.vod_base_secs = 1000.0;
  s.vod_loaded_at = t0 - 10s;
  mpv::SampleReadings r;
  r.position = 1200.0;
  r.duration = 3600.0;
  auto plan = mpv::plan_sample(s, "main", r, std::nullopt, t0);
  EXPECT_DOUBLE_EQ(plan.stats.latency_sec, 2400.0);
  EXPECT_DOUBLE_EQ(plan.stats.behind_live_secs, 2400.0);
  EXPECT_DOUBLE_EQ(plan.stats.vod_position_secs, 1200.0);
  EXPECT_DOUBLE_EQ(plan.stats.vod_duration_secs, 3600.0);
  EXPECT_DOUBLE_EQ(plan.stats.stream_uptime_secs, 3600.0);
  EXPECT_DOUBLE_EQ(plan.stats.ram_back_secs, 0.0);
  EXPECT_TRUE(plan.stats.is_timeshifted);
  EXPECT_EQ(plan.stats.dvr_mode, "vod");

  EXPECT_DOUBLE_EQ(mpv::timeline_length(std::nullopt, t0 - 60s, 5000.0, 100.0, t0), 5060.0);
  EXPECT_DOUBLE_EQ(mpv::timeline_length(std::nullopt, std::nullopt, 5000.0, std::nullopt, t0), 0.0);
  EXPECT_DOUBLE_EQ(mpv::timeline_length(120.0, t0, std::numeric_limits<double>::quiet_NaN(), 10.0, t0), 120.0);
}

TEST(MpvStatsSample, TimeShiftEndsNearTheEdgeUnlessPaused) {
  auto s = playing_live(100.0);
  s.timeshifted = true;
  auto r = live_readings(0.5, 98.5);
  r.range = {80.0, 100.0};
  auto plan = mpv::plan_sample(s, "main", r, std::nullopt, t0);
  EXPECT_FALSE(s.timeshifted);
  EXPECT_FALSE(plan.stats.is_timeshifted);
  ASSERT_TRUE(s.drift_ref.has_value());
  EXPECT_DOUBLE_EQ(s.drift_ref->position, 98.5);

  auto paused = playing_live(100.0);
  paused.timeshifted = true;
  r = live_readings(0.5, 98.0);
  r.range = {80.0, 100.0};
  r.pause = true;
  plan = mpv::plan_sample(paused, "main", r, std::nullopt, t0);
  EXPECT_TRUE(paused.timeshifted);
  EXPECT_TRUE(plan.stats.is_paused);
  // Time-shifted latency is the distance behind plus the mode's offset.
  EXPECT_DOUBLE_EQ(plan.stats.latency_sec, 2.0 + 1.25);
}

TEST(MpvStatsSample, DriftMeasuresLagAndReAnchorsOnJumpsAndRunningAhead) {
  auto s = playing_live(100.0);
  s.first_pos = 90.0;
  auto plan = mpv::plan_sample(s, "main", live_readings(0.0, 101.2), std::nullopt, t0 + 2s);
  // Drift 0.8 plus the direct offset.
  EXPECT_NEAR(plan.stats.latency_sec, 0.8 + 1.25, 1e-9);
  EXPECT_EQ(s.drift_ref->at, t0);

  // A jump of more than 12 s re-anchors at the new position.
  plan = mpv::plan_sample(s, "main", live_readings(0.0, 120.0), std::nullopt, t0 + 3s);
  EXPECT_EQ(s.drift_ref->at, t0 + 3s);
  EXPECT_DOUBLE_EQ(s.drift_ref->position, 120.0);
  EXPECT_DOUBLE_EQ(*s.first_pos, 120.0);
  EXPECT_NEAR(plan.stats.latency_sec, 1.25, 1e-9);

  // Running 0.5 s ahead of the clock (after catching up) re-anchors with no drift.
  plan = mpv::plan_sample(s, "main", live_readings(0.0, 121.5), std::nullopt, t0 + 4s);
  EXPECT_EQ(s.drift_ref->at, t0 + 4s);
  EXPECT_NEAR(plan.stats.latency_sec, 1.25, 1e-9);

  // A position below -2 re-anchors too.
  plan = mpv::plan_sample(s, "main", live_readings(0.0, -3.0), std::nullopt, t0 + 5s);
  EXPECT_DOUBLE_EQ(s.drift_ref->position, -3.0);
}

TEST(MpvStatsSample, UnknownSeekableRangeMeasuresTheCacheBackFromTheFirstPosition) {
  auto s = playing_live(40.0);
  s.first_pos = 30.0;
  auto r = live_readings(0.0, 40.0);
  r.range = {};
  const auto plan = mpv::plan_sample(s, "main", r, std::nullopt, t0);
  EXPECT_DOUBLE_EQ(plan.stats.behind_live_secs, 0.0);
  EXPECT_DOUBLE_EQ(plan.stats.ram_back_secs, 10.0);
}

TEST(MpvStatsSample, TheFirstPositionComesOnlyFromPlaybackAfterItsFirstRestart) {
  // Confirmed playing before the first restart, while time-pos still reads 0.
  auto s = playing_live(0.0);
  s.restarted = false;
  s.first_pos.reset();
  s.drift_ref.reset();
  auto r = live_readings(0.0, 0.0);
  r.range = {};
  (void)mpv::plan_sample(s, "main", r, std::nullopt, t0);
  EXPECT_FALSE(s.first_pos.has_value());
  // The stream's own time starts far above 0.
  s.restarted = true;
  r.position = 37.5;
  (void)mpv::plan_sample(s, "main", r, std::nullopt, t0 + 500ms);
  ASSERT_TRUE(s.first_pos.has_value());
  EXPECT_DOUBLE_EQ(*s.first_pos, 37.5);
  r.position = 40.0;
  const auto plan = mpv::plan_sample(s, "main", r, std::nullopt, t0 + 3s);
  EXPECT_DOUBLE_EQ(plan.stats.ram_back_secs, 2.5);
}

struct BehindCase {
  const char* name;
  bool pipe;
  std::optional<double> range_start;  // the cache's ranges are known only with it
  std::optional<double> range_end;
  double media_clock;                 // the pipe's, since the first position 100
  double position;
  double behind;
};

class MpvStatsBehind : public testing::TestWithParam<BehindCase> {};

// How far behind the live edge the record says the slot is: the cache's own
// range when the slot has one, else what the pipe passed on beyond the
// position.
TEST_P(MpvStatsBehind, BehindLiveIsTheRealDistance) {
  const BehindCase& c = GetParam();
  auto s = playing_live(100.0);
  s.timeshifted = true;
  auto r = live_readings(0.1, c.position);
  r.range = {c.range_start, c.range_end};
  std::optional<mpv::PipeSnapshot> pipe;
  if (c.pipe) pipe = standard_ts(c.media_clock, true);
  const auto plan = mpv::plan_sample(s, "squad-1", r, pipe, t0);
  EXPECT_NEAR(plan.stats.behind_live_secs, c.behind, 1e-9);
  EXPECT_EQ(plan.stats.is_timeshifted, c.behind > 1.8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MpvStatsBehind,
    testing::Values(BehindCase{"cache_off_pipe_after_a_pause", true, std::nullopt, 102.15, 12.0, 102.0, 10.0},
                    BehindCase{"cache_off_pipe_at_the_edge", true, std::nullopt, 102.15, 2.5, 102.0, 0.5},
                    BehindCase{"cache_range_in_pipe_mode", true, 80.0, 112.0, 12.4, 102.0, 10.0},
                    BehindCase{"cache_off_direct_knows_nothing_more", false, std::nullopt, 102.15, 0.0, 102.0,
                               0.15}),
    [](const testing::TestParamInfo<BehindCase>& info) { return info.param.name; });

// A slot with the seekable cache, playing through a pipe that has placed the
// live edge: the record's distance behind live counts to that edge, not to
// the cache's seekable end, which trails it by the newest keyframe run and by
// however long the media took to reach the player. The time shift still ends
// on how far a return to live would bring the slot forward (up to the cache's
// end).
struct LiveEdgeCase {
  const char* name;
  bool timeshifted;
  double position;                // the first position is 100
  double range_end;               // the cache's seekable end
  std::optional<double> edge;     // the pipe's edge, on its own axis
  double step;                    // the newest entry's duration
  double behind;
  double latency;
  bool still_shifted;
};

class MpvStatsLiveEdge : public testing::TestWithParam<LiveEdgeCase> {};

TEST_P(MpvStatsLiveEdge, BehindLiveCountsToTheEdgeThePipeSaw) {
  const LiveEdgeCase& c = GetParam();
  auto s = playing_live(100.0);
  s.timeshifted = c.timeshifted;
  s.drift_ref = mpv::DriftRef{t0, c.position};
  s.last_pos = c.position;
  auto r = live_readings(c.range_end - c.position, c.position);
  r.range = {90.0, c.range_end};
  mpv::PipeSnapshot pipe = standard_ts(c.range_end - 100.0, true);
  pipe.edge_secs = c.edge;
  pipe.edge_step_secs = c.step;
  pipe.written_secs = c.range_end - 100.0 + c.step;
  const auto plan = mpv::plan_sample(s, "main", r, pipe, t0);
  EXPECT_NEAR(plan.stats.behind_live_secs, c.behind, 1e-9);
  EXPECT_NEAR(plan.stats.latency_sec, c.latency, 1e-9);
  EXPECT_EQ(plan.stats.is_timeshifted, c.still_shifted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MpvStatsLiveEdge,
    testing::Values(
        // Seeked back 10 s while the media reached the player 2 s after the
        // playlist named it: 12 s behind the edge, not the cache's 9 s.
        LiveEdgeCase{"seeked_back_media_late", true, 110.0, 119.0, 22.0, 1.0, 12.0, 12.0, true},
        // Resumed right at the cache's end with two-second entries: 2.45 s
        // behind the edge, and the time shift ends all the same.
        LiveEdgeCase{"resumed_at_the_cache_end", true, 117.85, 118.0, 20.3, 2.0, 2.45, 2.45, false},
        // Live at the cache's end: the distance to the edge, as the latency says.
        LiveEdgeCase{"live_at_the_cache_end", false, 118.85, 119.0, 20.3, 1.0, 1.45, 1.45, false},
        // No edge placed yet: the cache's end, the pipe's delay added to the latency.
        LiveEdgeCase{"no_edge_yet", true, 110.0, 119.0, std::nullopt, 1.0, 9.0, 9.0 + 1.1, true}),
    [](const testing::TestParamInfo<LiveEdgeCase>& info) { return info.param.name; });

TEST(MpvStatsSample, RecordsGoOutOnlyWithALiveUrlOrAnError) {
  auto s = playing_live(10.0);
  s.live_url.reset();
  EXPECT_FALSE(mpv::plan_sample(s, "main", live_readings(0.0, 10.0), std::nullopt, t0).emit);
  s.error = "Yayın akışı sonlandı";
  const auto plan = mpv::plan_sample(s, "main", live_readings(0.0, 10.0), std::nullopt, t0);
  EXPECT_TRUE(plan.emit);
  EXPECT_EQ(plan.stats.error, std::optional<std::string>("Yayın akışı sonlandı"));
}

TEST(MpvStatsSample, AudioOnlyPlaybackIsConfirmedAfterOnePointTwoSeconds) {
  mpv::SlotThreadState s;
  s.loaded = true;
  s.loaded_at = t0;
  s.last_emit = t0 + 1s;
  const mpv::PlaybackProbe nothing{false, 0};
  EXPECT_FALSE(mpv::sample_due(s, nothing, t0 + 1100ms));
  EXPECT_FALSE(s.playing);
  EXPECT_TRUE(mpv::sample_due(s, nothing, t0 + 1200ms));
  EXPECT_TRUE(s.playing);
  // Otherwise every 0.5 s, or when forced; a clock that went back counts as less.
  s.last_emit = t0 + 2s;
  EXPECT_FALSE(mpv::sample_due(s, std::nullopt, t0 + 2400ms));
  EXPECT_TRUE(mpv::sample_due(s, std::nullopt, t0 + 2500ms));
  EXPECT_FALSE(mpv::sample_due(s, std::nullopt, t0 + 1s));
  s.force_emit = true;
  EXPECT_TRUE(mpv::sample_due(s, std::nullopt, t0 + 2s));
}

TEST(MpvStatsRecord, SerializesEighteenKeysInOrderWithNullForNonFiniteNumbers) {
  auto stats = mpv::MpvStats::blank("squad-1");
  stats.latency_sec = std::numeric_limits<double>::infinity();
  stats.video_height = 1080;
  const auto json = stats.serialize();
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"slot_id", "latency_sec", "cache_duration", "fps", "bitrate",
                                            "is_buffering", "is_paused", "is_playing", "video_height",
                                            "playback_speed", "dvr_mode", "is_timeshifted", "behind_live_secs",
                                            "ram_back_secs", "vod_position_secs", "vod_duration_secs",
                                            "stream_uptime_secs", "error"}));
  EXPECT_EQ(json.dump(),
            R"({"slot_id":"squad-1","latency_sec":null,"cache_duration":0.0,"fps":0.0,"bitrate":0.0,)"
            R"("is_buffering":false,"is_paused":false,"is_playing":false,"video_height":1080,"playback_speed":1.0,)"
            R"("dvr_mode":"live","is_timeshifted":false,"behind_live_secs":0.0,"ram_back_secs":0.0,)"
            R"("vod_position_secs":0.0,"vod_duration_secs":0.0,"stream_uptime_secs":0.0,"error":null})");
}

TEST(MpvPipeSnapshot, ReadsTheSharedStatusAndFallsBackWhenPoisoned) {
  namespace hls = vantorel::services::hls_pipe;
  hls::SharedPipeStatus shared;
  const auto start = hls::MonoClock::time_point{} + 500s;
  shared.status.start = start;
  shared.status.base_lag = 1.0;
  shared.status.mode = hls::PipeMode::LlhlsPart;
  auto snap = mpv::snapshot_pipe_status(shared, hls::PipeMode::StandardTs, start + 3s);
  EXPECT_DOUBLE_EQ(snap.media_clock_secs, 4.0);
  EXPECT_DOUBLE_EQ(snap.latency_offset_secs, 0.65);
  EXPECT_FALSE(snap.has_update);
  EXPECT_FALSE(snap.uptime_secs.has_value());

  shared.status.last_update = start + 1s;
  shared.status.media_at_last_update = 7.0;
  shared.status.uptime_base = start;
  shared.status.live_total_secs = 100.0;
  shared.status.error = "HLS playlist HTTP 404 ile sonlandı";
  shared.status.mode = hls::PipeMode::StandardTs;
  snap = mpv::snapshot_pipe_status(shared, hls::PipeMode::StandardTs, start + 3s);
  EXPECT_DOUBLE_EQ(snap.media_clock_secs, 9.0);
  EXPECT_DOUBLE_EQ(*snap.uptime_secs, 103.0);
  EXPECT_DOUBLE_EQ(snap.latency_offset_secs, 1.1);
  EXPECT_TRUE(snap.has_update);
  EXPECT_EQ(snap.error, shared.status.error);

  shared.poisoned = true;
  snap = mpv::snapshot_pipe_status(shared, hls::PipeMode::Prefetch, start + 3s);
  EXPECT_DOUBLE_EQ(snap.media_clock_secs, 0.0);
  EXPECT_DOUBLE_EQ(snap.latency_offset_secs, 0.65);
  EXPECT_FALSE(snap.error.has_value());
}

}  // namespace

}  // namespace mpv_stats_test

namespace mpv_stats_line_test {

namespace mpv = vantorel::services::mpv_player;
namespace hls = vantorel::services::hls_pipe;
using namespace std::chrono_literals;

const mpv::SlotInstant start = mpv::SlotInstant{} + 2000s;

// A slot with the seekable cache playing through a pipe, sampled every half
// second for 20 s, as the slot thread does: the pipe's shared status goes
// through the real snapshot, the readings are those libmpv gives. Playback
// runs 1.2 s behind the edge the pipe sees, with half a second written
// ahead of it. Its time line starts at 600 s; at 10 s of playback the
// stream's time stamps may start over (`jump_to`: where libmpv's position
// lands then). In the 2 s before that, libmpv's cache already ends on the
// new line while playback is still on the old one (its reported cache
// duration spans both lines), and libmpv restarts playback when it gets
// there. With `playlist_stops_at`, the playlist names nothing new from then
// on: the pipe writes nothing more, playback drains what it holds and waits.
// With `reset_secs`, libmpv reads 0 for that long as it resets playback onto
// the new line, and comes back `dropped_secs` of media on from where the old
// line stopped (what it had decoded of the new line is gone). With `stamps`
// the pipe read the time stamp each entry (1 s long) starts with.
struct LineCase {
  const char* name;
  std::optional<double> jump_to;
  std::optional<double> playlist_stops_at;
  double reset_secs = 0.0;
  double dropped_secs = 0.0;
  bool stamps = false;
  double first = 600.0;
  double stamp_shift = 0.0;  // the stamps the pipe read less the player's positions
};

class MpvStatsTimeLine : public testing::TestWithParam<LineCase> {};

TEST_P(MpvStatsTimeLine, RecordsStayTrueAndCatchUpStaysOff) {
  const LineCase& c = GetParam();
  const double kFirst = c.first;
  constexpr double kBehind = 1.2;
  constexpr double kAhead = 0.5;
  constexpr double kReset = 10.0;

  hls::SharedPipeStatus shared;
  shared.status.start = start;
  shared.status.mode = hls::PipeMode::StandardTs;
  shared.status.edge_step_secs = 1.0;

  mpv::SlotThreadState s;
  s.live_url = "https://stream.example/live.m3u8";
  s.loaded = true;
  s.playing = true;
  s.restarted = true;
  s.first_pos = kFirst;
  s.drift_ref = mpv::DriftRef{start, kFirst};
  s.last_pos = kFirst;

  double played = 0.0;
  bool on_new_line = false;
  for (int i = 1; i <= 40; ++i) {
    const double t = 0.5 * i;
    const auto now = start + std::chrono::milliseconds(500 * i);
    // The pipe: the edge it saw and what it wrote, until the playlist stops.
    const bool fed = !c.playlist_stops_at || t <= *c.playlist_stops_at;
    const double new_start = c.jump_to.value_or(0.0);
    if (fed) {
      shared.status.edge_media_secs = t + kBehind;
      shared.status.edge_seen_at = now;
      shared.status.media_secs_written = t + kAhead;
      // The entries begun by now, with the time stamps they start with.
      for (double entry = std::floor(std::max(t - 0.5, 0.0)); c.stamps && entry <= t + kAhead; entry += 1.0) {
        const bool on_new = c.jump_to && entry >= kReset;
        const double stamp = std::fmod(c.stamp_shift + (on_new ? new_start + (entry - kReset) : kFirst + entry),
                                       hls::kTsTimeStampPeriodSecs);
        const auto& kept = shared.status.entry_stamps;
        if (kept.empty() || kept.back().axis_secs < entry) hls::record_entry_stamp(shared, entry, stamp, 1.0);
      }
    }
    // Playback goes on while there is media, else it waits for more; a
    // reset holds it, and it comes back with some media dropped.
    const double written = shared.status.media_secs_written;
    const bool buffering = t > written;
    const bool resetting = c.jump_to && t >= kReset && t < kReset + c.reset_secs;
    if (!resetting) played = std::min(t >= kReset + c.reset_secs ? t - c.reset_secs + c.dropped_secs : t, written);
    const double truth = (shared.status.edge_media_secs + (t - (fed ? t : *c.playlist_stops_at))) - played;

    mpv::SampleReadings r;
    r.pause = false;
    r.buffering = buffering;
    const bool new_line = c.jump_to && played >= kReset && !resetting;
    const double pos = resetting ? 0.0 : new_line ? new_start + (played - kReset) : kFirst + played;
    r.position = pos;
    r.cache = written - played;
    r.range = {kFirst, pos + r.cache};
    if (c.jump_to && !new_line && written > kReset - 2.0) {
      // The cache's end is on the new line already.
      r.range.end = new_start + (written - kReset);
      r.cache = *r.range.end - pos;
    }
    if (new_line && !on_new_line) {
      // libmpv's playback restart on the new time stamps, as the slot thread
      // handles it before the sample.
      s.drift_ref = mpv::DriftRef{now, pos};
      s.last_pos = pos;
    }
    on_new_line = new_line;

    const auto snapshot = mpv::snapshot_pipe_status(shared, hls::PipeMode::StandardTs, now);
    auto plan = mpv::plan_sample(s, "main", r, snapshot, now);
    mpv::finish_speed_change(s, plan, true);
    const std::string at = fmt::format("{} at {:.1f} s: ", c.name, t);
    if (resetting) {
      // No place is shown: the distance is no more than it was before with
      // the wait added, whatever the stream's time stamps held at 0.
      EXPECT_LE(plan.stats.behind_live_secs, kBehind + c.reset_secs + 0.3) << at << plan.stats.serialize().dump();
      continue;
    }
    EXPECT_NEAR(plan.stats.behind_live_secs, truth, 0.3) << at << plan.stats.serialize().dump();
    EXPECT_NEAR(plan.stats.latency_sec, truth, 0.3) << at << plan.stats.serialize().dump();
    EXPECT_FALSE(plan.set_speed == mpv::CATCH_UP_SPEED) << at << plan.stats.serialize().dump();
    // The buffer one can seek back into is what was played and is held.
    EXPECT_LE(plan.stats.ram_back_secs, played + kAhead + 0.01) << at << plan.stats.serialize().dump();
    EXPECT_FALSE(plan.stats.is_timeshifted) << at << plan.stats.serialize().dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MpvStatsTimeLine,
    testing::Values(LineCase{"steady", std::nullopt, std::nullopt},
                    // Wrapped round as a demuxer unwraps MPEG-TS time stamps that went back.
                    LineCase{"time_stamps_restart_far_ahead", 94963.77, std::nullopt},
                    LineCase{"time_stamps_restart_near_zero", 1.44, std::nullopt},
                    LineCase{"playlist_stops", std::nullopt, 12.0},
                    LineCase{"time_stamps_restart_then_playlist_stops", 1.44, 14.0},
                    // libmpv resets its playback onto the new line: for a second it
                    // reads 0, then shows the new line 1.4 s of media on.
                    LineCase{"reset_dropping_media", 1.44, std::nullopt, 1.0, 1.4, true},
                    LineCase{"reset_dropping_media_far_ahead", 94963.77, std::nullopt, 1.0, 1.4, true},
                    // The old line's time stamps began at 0: a 0 read in the reset is
                    // no place on it.
                    LineCase{"reset_from_a_line_that_began_at_zero", 1.44, std::nullopt, 1.0, 1.4, true, 0.0},
                    LineCase{"reset_in_place_without_stamps", 1.44, std::nullopt, 1.0, 1.0, false},
                    // A player whose positions count from elsewhere than the stream's
                    // time stamps: they do not place it, the clock does.
                    LineCase{"reset_in_place_stamps_from_elsewhere", 1.44, std::nullopt, 1.0, 1.0, true, 600.0, -0.6}),
    [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

}  // namespace mpv_stats_line_test
