// Pausing, seeking back and going live with real libmpv (headless) through
// the real pipe, in the main slot (seekable cache) and a squad slot (no
// cache), both playing one loopback live origin at once. The stream starts
// far above time stamp 0, as a live stream joined long after it began does.
// Where playback stands is judged from the origin's publish clock: the
// segment holding the position shown and when that segment was published,
// never from the program's own estimate. The "mpv:stats" records must say
// the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/hls_pipe/session.hpp"
#include "services/mpv_player/libmpv.hpp"
#include "services/mpv_player/slot_thread.hpp"
#include "support/hls_origin.hpp"
#include "support/mpv_test_options.hpp"
#include "support/pipe_client.hpp"
#include "support/settle.hpp"
#include "support/stats_recorder.hpp"
#include "support/test_support.hpp"

namespace mpv_live_seek_e2e_test {

namespace {

namespace mpv = vantorel::services::mpv_player;
namespace hls = vantorel::services::hls_pipe;
namespace cmd = vantorel::services::mpv_player::slot_command;
using vantorel::test::HlsOrigin;
using vantorel::test::HlsOriginOptions;
using vantorel::test::StatsRecorder;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kSegmentSecs = 1.0;
// Segments the origin holds from its making on; the rest come one a segment
// from the moment its clock starts.
constexpr std::size_t kInitiallyPublished = 4;
// The time stamp the stream starts at (plus the muxer's own 1.4 s).
constexpr double kStartPts = 600.0;
// The edge a return to live must reach: one segment and half a second.
constexpr double kLiveReach = kSegmentSecs + 0.5;
// How far a record may stand from the truth: the program places the edge
// where the pipe last saw the playlist end, moved on with the clock since
// (between two segments, up to a segment); that stands up to a segment past
// the newest segment's end, or a playlist fetch short of it.
constexpr double kRecordSlack = kSegmentSecs + 0.5;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// How far behind the live edge a position is, by the origin's publish clock:
// a segment is published as its last frame is made, so the frame at `pos`
// was made (segment end - pos) before its segment's publication, and `at`
// is that long plus the time since then.
std::optional<double> true_latency(const HlsOrigin& origin, const std::vector<double>& starts,
                                   Clock::time_point at, double pos) {
  for (std::size_t seq = 0; seq + 1 < starts.size(); ++seq) {
    if (pos < starts[seq] - 0.02 || pos >= starts[seq + 1]) continue;
    const auto published = origin.published_at(seq);
    if (!published || *published > at) return std::nullopt;
    return secs(at - *published) + (starts[seq + 1] - pos);
  }
  return std::nullopt;
}

// The distance from a position to the end of the newest segment published
// by `at`: the live edge as far as anyone reading the origin can see it.
std::optional<double> behind_newest(const HlsOrigin& origin, const std::vector<double>& starts,
                                    Clock::time_point at, double pos) {
  std::optional<std::uint64_t> newest;
  for (std::uint64_t seq = 0; seq + 1 < starts.size(); ++seq) {
    const auto published = origin.published_at(seq);
    if (!published || *published > at) break;
    newest = seq;
  }
  if (!newest) return std::nullopt;
  return starts[*newest + 1] - pos;
}

struct Sample {
  Clock::time_point at;
  std::optional<double> pos;
};

// One player slot on its own thread, its records, and the positions its
// libmpv instance showed, read every 40 ms.
struct Slot {
  std::string id;
  mutable StatsRecorder records;  // waited on by const judges
  std::optional<mpv::SlotWorker> worker;
  mutable std::mutex mutex;
  std::vector<Sample> samples;

  void send(mpv::SlotCommand command) const { ASSERT_TRUE(worker->send(std::move(command))) << id; }
  // The sample nearest to `at`.
  std::optional<Sample> sample_at(Clock::time_point at) const {
    std::lock_guard lock(mutex);
    std::optional<Sample> best;
    for (const auto& s : samples) {
      if (s.pos && (!best || std::abs(secs(s.at - at)) < std::abs(secs(best->at - at)))) best = s;
    }
    return best;
  }
};

class LiveSeekEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    auto lib = mpv::load_libmpv(mpv::LibmpvSearch{});
    ASSERT_TRUE(lib) << lib.error().display_text();
    lib_ = *lib;
    HlsOriginOptions options;
    options.segment_count = 150;
    options.segment_seconds = kSegmentSecs;
    options.pts_offset = pts_offset_;
    options.restart_at = restart_at_;
    options.initially_published = kInitiallyPublished;
    options.window = 6;
    origin_.emplace(options);
    for (std::uint64_t seq = 0; seq < options.segment_count; ++seq) {
      const auto pts = origin_->segment_pts(seq);
      ASSERT_TRUE(pts.has_value()) << seq;
      starts_.push_back(*pts);
    }
    starts_.push_back(starts_.back() + origin_->segment_duration(options.segment_count - 1));
    ASSERT_GT(starts_.front(), pts_offset_);
  }

  void TearDown() override {
    // The sampler reads the instances: it stops before they go.
    sampling_ = false;
    if (sampler_.joinable()) sampler_.join();
    for (auto* slot : {&main_, &squad_}) {
      if (slot->worker) slot->worker->shut_down();
    }
    if (origin_) origin_->stop_auto();
  }

  void start(Slot& slot, std::string id) {
    slot.id = std::move(id);
    mpv::SlotThreadInputs in;
    in.app_handle = &slot.records;
    in.slot_id = slot.id;
    in.lib = lib_;
    in.live.url_policy = origin_->policy();
    in.live.runtime = &runtime_;
    in.live.client = vantorel::test::make_pipe_client(runtime_.executor(), origin_->policy());
    auto started = mpv::start_slot_thread(std::move(in));
    ASSERT_TRUE(started) << started.error().display_text();
    slot.worker.emplace(std::move(*started));
  }

  std::optional<double> position(const Slot& slot) const {
    double value = 0.0;
    if (lib_->get_property(slot.worker->core, "time-pos", MPV_FORMAT_DOUBLE, &value) < 0) return std::nullopt;
    return value;
  }

  // The position shown, with the instant it was read (a loaded machine may
  // hold the read up: the middle of it).
  Sample read_now(const Slot& slot) const {
    const auto before = Clock::now();
    const auto pos = position(slot);
    return Sample{before + (Clock::now() - before) / 2, pos};
  }

  // Both slots started, sampled, and playing the origin's live stream.
  void play_both_live() {
    ASSERT_NO_FATAL_FAILURE(start(main_, "main"));
    ASSERT_NO_FATAL_FAILURE(start(squad_, "squad-0"));
    start_sampling();
    clock_started_ = Clock::now();
    origin_->start_auto(std::chrono::milliseconds(std::lround(kSegmentSecs * 1000)));
    for_both([&](Slot& s) { s.send(cmd::LoadLive{origin_->media_url(), std::nullopt, mpv::default_header_fields()}); });
    for_both([&](Slot& s) { ASSERT_TRUE(s.records.wait_for(StatsRecorder::playing, 30s)) << s.id; });
  }

  void start_sampling() {
    sampling_ = true;
    sampler_ = std::thread([this] {
      while (sampling_) {
        for (Slot* slot : {&main_, &squad_}) {
          const Sample s = read_now(*slot);
          std::lock_guard lock(slot->mutex);
          slot->samples.push_back(s);
        }
        std::this_thread::sleep_for(40ms);
      }
    });
  }

  // The true distance behind the edge near `at`: that of the nearest
  // sample, at the instant the sample was read.
  std::optional<double> truth(const Slot& slot, Clock::time_point at) const {
    const auto s = slot.sample_at(at);
    if (!s || std::abs(secs(s->at - at)) > 0.2) return std::nullopt;
    return true_latency(*origin_, starts_, s->at, *s->pos);
  }
  // The true distance behind the edge now, from a position read now (not
  // from the sampler, which a loaded machine may hold up).
  double truth_now(const Slot& slot) const {
    const Sample s = read_now(slot);
    const auto value = s.pos ? true_latency(*origin_, starts_, s.at, *s.pos) : std::nullopt;
    EXPECT_TRUE(value.has_value()) << slot.id << " plays no published position";
    return value.value_or(1e9);
  }

  // The nearest the slot came to the live edge over [from, to], by the
  // samples read then, less `start_up`: the time a slot that loaded the
  // stream again took to show its first picture. A return to live is judged
  // by where it took the picture: a machine too busy to open a stream or
  // decode in real time shows the chosen place late and lets it slip behind
  // afterwards, which says nothing of the place chosen.
  double nearest_edge(const Slot& slot, Clock::time_point from, Clock::time_point to,
                      Clock::duration start_up = Clock::duration::zero()) const {
    std::optional<double> best;
    std::size_t judged = 0;
    {
      std::lock_guard lock(slot.mutex);
      for (const auto& s : slot.samples) {
        if (s.at < from || s.at > to || !s.pos) continue;
        const auto t = true_latency(*origin_, starts_, s.at, *s.pos);
        if (!t) continue;
        ++judged;
        best = best ? std::min(*best, *t) : *t;
      }
    }
    EXPECT_GE(judged, 3u) << slot.id << " was sampled too seldom to be judged";
    return best.value_or(1e9) - secs(start_up);
  }

  // How long a slot that loaded the stream again after `since` took from
  // its new pipe's start to the first picture of that load (a position more
  // than `jump` ahead of where it stood before); zero for a slot that did
  // not load again.
  Clock::duration start_up(const Slot& slot, std::size_t loads_before, Clock::time_point since,
                           const std::optional<Clock::time_point>& pipe_started, double jump) const {
    if (pipe_loads(slot) == loads_before || !pipe_started) return Clock::duration::zero();
    std::lock_guard lock(slot.mutex);
    std::optional<double> before;
    for (const auto& s : slot.samples) {
      if (!s.pos) continue;
      if (s.at < since) {
        before = s.pos;
        continue;
      }
      if (before && *s.pos > *before + jump && s.at > *pipe_started) return s.at - *pipe_started;
    }
    ADD_FAILURE() << slot.id << " loaded again but showed no picture of the new load";
    return Clock::duration::zero();
  }

  // Notes when each slot's next pipe session starts from now on (a return to
  // live that loads the stream again), read every 10 ms until stopped.
  struct PipeStartWatch {
    std::atomic<bool> watching{true};
    std::optional<Clock::time_point> started[2];
    std::thread thread;
    std::size_t before[2] = {0, 0};
    PipeStartWatch(const LiveSeekEndToEnd& test, const Slot& a, const Slot& b) {
      before[0] = test.pipe_loads(a);
      before[1] = test.pipe_loads(b);
      thread = std::thread([this, &test, &a, &b] {
        while (watching && !(started[0] && started[1])) {
          const auto now = Clock::now();
          if (!started[0] && test.pipe_loads(a) > before[0]) started[0] = now;
          if (!started[1] && test.pipe_loads(b) > before[1]) started[1] = now;
          std::this_thread::sleep_for(10ms);
        }
      });
    }
    void stop() {
      watching = false;
      if (thread.joinable()) thread.join();
    }
    ~PipeStartWatch() { stop(); }
  };

  // Waits until the slot plays at the live edge again by its records (a new
  // load or an in-place return has landed), and then until `settle` after
  // that and at least `earliest`; returns the instant judging may start from.
  Clock::time_point landed_live(const Slot& slot, Clock::time_point since, Clock::duration settle,
                                Clock::time_point earliest) const {
    const auto landed = slot.records.wait_for_record(
        [&](const StatsRecorder::Record& r) {
          return r.at >= since && r.payload["is_playing"] == true && r.payload["is_timeshifted"] == false;
        },
        30s);
    EXPECT_TRUE(landed.has_value()) << slot.id << " never played live again";
    return std::max(landed ? landed->at + settle : earliest, earliest);
  }

  // Live loads of the slot so far: each starts a pipe session.
  std::size_t pipe_loads(const Slot& slot) const {
    const std::string prefix = "[mpv:" + slot.id + "] HLS yerel pipe aktif";
    std::size_t n = 0;
    for (const auto& line : log_.lines()) n += line.message.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // Every record since `from`, which must say the slot is `shifted` and name
  // a distance behind the edge within the slack of the truth at its time.
  void expect_records_tell_truth(const Slot& slot, Clock::time_point from, std::optional<bool> shifted,
                                 const char* step) const {
    // Records come twice a second; a loaded machine may spread them, so the
    // two judged at least are waited for.
    EXPECT_TRUE(slot.records.wait_for_count_since(from, 2, 15s)) << step << " " << slot.id;
    std::size_t seen = 0;
    for (const auto& r : slot.records.records()) {
      if (r.at < from) continue;
      ++seen;
      const auto& p = r.payload;
      ASSERT_TRUE(p["error"].is_null()) << step << " " << slot.id << ": " << p.dump();
      if (shifted) {
        EXPECT_EQ(p["is_timeshifted"], *shifted) << step << " " << slot.id << ": " << p.dump();
      }
      const auto near = slot.sample_at(r.at);
      if (!near || std::abs(secs(near->at - r.at)) > 0.2) continue;
      const auto real = behind_newest(*origin_, starts_, near->at, *near->pos);
      if (!real) continue;
      const double said = p["behind_live_secs"].get<double>();
      EXPECT_NEAR(said, *real, kRecordSlack) << step << " " << slot.id << ": " << p.dump();
      std::printf("[%s %s] record behind %.2f, true %.2f\n", step, slot.id.c_str(), said, *real);
    }
    EXPECT_GE(seen, 2u) << step << " " << slot.id;
  }

  // Both slots go live (the squad slot, which keeps no cache, by loading the
  // stream again) and land at the edge, and their records say so.
  void go_live_and_judge(const char* step) {
    std::vector<double> before;
    for_both([&](Slot& s) { before.push_back(truth_now(s)); });
    PipeStartWatch watch(*this, main_, squad_);
    const auto step_at = Clock::now();
    for_both([&](Slot& s) { s.send(cmd::SeekLive{}); });
    std::size_t i = 0;
    for_both([&](Slot& s) {
      const auto from = landed_live(s, step_at, 1s, step_at + 2s);
      std::this_thread::sleep_until(from + 2s);
      watch.stop();
      // A new load shows a place at least a segment nearer the edge than
      // the one it left (both were far behind).
      const auto stall = start_up(s, watch.before[i], step_at, watch.started[i], before[i] - 2 * kSegmentSecs);
      std::printf("[%s %s] first picture %.2f s after the pipe started\n", step, s.id.c_str(), secs(stall));
      EXPECT_LE(nearest_edge(s, from, from + 2s, stall), kLiveReach) << step << " " << s.id;
      expect_records_tell_truth(s, from, false, step);
      ++i;
    });
  }

  template <class Fn>
  void for_both(Fn fn) {
    for (Slot* slot : {&main_, &squad_}) fn(*slot);
  }

  // Where the origin's time stamps start over (none: they never do).
  std::optional<std::size_t> restart_at_;
  // What the stream's time stamps start at (plus the muxer's own 1.4 s).
  double pts_offset_ = kStartPts;
  vantorel::test::CapturingSink log_;
  vantorel::test::ScopedMpvStartupOptions headless_{vantorel::test::headless_mpv_options()};
  std::shared_ptr<const mpv::MpvLib> lib_;
  std::optional<HlsOrigin> origin_;
  std::vector<double> starts_;  // the first time stamp of each segment, then the end of the last
  std::optional<Clock::time_point> clock_started_;  // when the origin began to publish a segment at a time
  hls::PipeRuntime runtime_;
  Slot main_;
  Slot squad_;
  std::atomic<bool> sampling_{false};
  std::thread sampler_;
};

TEST_F(LiveSeekEndToEnd, PauseSeekBackAndGoLiveLandWhereTheRecordsSay) {
  const auto start_at = Clock::now();
  ASSERT_NO_FATAL_FAILURE(play_both_live());
  std::this_thread::sleep_for(6s);
  for_both([&](Slot& s) { std::printf("[joined %s] true %.2f\n", s.id.c_str(), truth_now(s)); });

  // Steady state: the main slot goes live in place, without a new load.
  const std::size_t loads = pipe_loads(main_);
  auto step_at = Clock::now();
  main_.send(cmd::SeekLive{});
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(pipe_loads(main_), loads) << "going live at the edge loaded the stream again";
  EXPECT_LE(nearest_edge(main_, step_at + 1s, step_at + 3s), kLiveReach);
  expect_records_tell_truth(main_, step_at + 1s, false, "steady live");

  // Paused for 10 s: both fall 10 s behind and their records say so.
  for_both([&](Slot& s) { s.send(cmd::SetPause{true}); });
  std::this_thread::sleep_for(10s);
  for_both([&](Slot& s) { s.send(cmd::SetPause{false}); });
  step_at = Clock::now();
  std::this_thread::sleep_for(2500ms);
  for_both([&](Slot& s) {
    EXPECT_GE(truth_now(s), 9.5) << s.id;
    expect_records_tell_truth(s, step_at + 1s, true, "resumed");
  });

  // Back to live from there (a held or followed return takes up to one
  // segment more; the records after that settle must say live, and a loaded
  // machine may spread them, hence two seconds of them).
  go_live_and_judge("live after pause");

  // Back 10 s: the main slot's cache holds it; the squad slot cannot seek,
  // and its records say where it is all the same.
  // How far it went back is read where the seek landed (the first position
  // shown after it), so that stalls a loaded machine causes later are not
  // taken for going back.
  std::vector<double> before;
  for_both([&](Slot& s) { before.push_back(truth_now(s)); });
  step_at = Clock::now();
  for_both([&](Slot& s) { s.send(cmd::SeekRelative{-10.0}); });
  std::optional<double> landed_back;
  EXPECT_TRUE(vantorel::test::settle([&] {
    std::lock_guard lock(main_.mutex);
    for (const auto& s : main_.samples) {
      if (s.at < step_at || !s.pos) continue;
      const auto t = true_latency(*origin_, starts_, s.at, *s.pos);
      if (t && *t > before[0] + 5.0) {
        landed_back = *t - before[0];
        return true;
      }
    }
    return false;
  })) << "the main slot did not go back";
  std::this_thread::sleep_until(step_at + 2500ms);
  const double main_back = landed_back.value_or(0.0);
  std::printf("[seek back] main went back %.2f s\n", main_back);
  EXPECT_NEAR(main_back, 10.0, 1.0);
  expect_records_tell_truth(main_, step_at + 1s, true, "seek back");
  // The squad slot cannot go back and stays where it was; whether that
  // place counts as shifted follows the distance the slot itself sees, which
  // may stand a record's slack from the truth: the flag is judged only where
  // the truth is that far from the 2.5 s line (a loaded machine leaves the
  // squad slot about 2 s behind, right on it).
  const double squad_at = truth_now(squad_);
  const std::optional<bool> squad_shifted = squad_at > 2.5 + kRecordSlack   ? std::optional<bool>(true)
                                            : squad_at < 2.5 - kRecordSlack ? std::optional<bool>(false)
                                                                            : std::nullopt;
  expect_records_tell_truth(squad_, step_at + 1s, squad_shifted, "seek back");

  // And live again.
  go_live_and_judge("live after seek back");
  for_both([&](Slot& s) {
    std::string line;
    for (auto at = start_at; at < Clock::now(); at += 500ms) {
      const auto t = truth(s, at);
      line += t ? std::to_string(*t).substr(0, 5) + " " : "- ";
    }
    std::printf("[trace %s] %s\n", s.id.c_str(), line.c_str());
  });
}

// The media reaches the players late (every segment's answer held back
// 0.7 s, as a slow link or a machine too busy to fetch, write and read it in
// time holds it) while the playlist names each new segment at once: the
// records still tell the distance to the edge, and a seek to a place behind
// live lands that far behind the edge.
TEST_F(LiveSeekEndToEnd, LateMediaRecordsAndSeekBehindCountFromTheEdge) {
  for (std::uint64_t seq = 0; seq + 1 < starts_.size(); ++seq) {
    origin_->fault(origin_->segment_path(seq), vantorel::test::HlsFault::stall_head(700ms));
  }
  ASSERT_NO_FATAL_FAILURE(play_both_live());
  // Long enough for the main slot's cache to hold the place sought below.
  std::this_thread::sleep_for(8s);
  const auto live_at = Clock::now();
  std::this_thread::sleep_for(2s);
  for_both([&](Slot& s) { expect_records_tell_truth(s, live_at, false, "late media live"); });

  constexpr double kBehind = 6.0;
  const auto step_at = Clock::now();
  main_.send(cmd::SeekBehindLive{kBehind});
  std::this_thread::sleep_until(step_at + 2500ms);
  const Sample landed = read_now(main_);
  ASSERT_TRUE(landed.pos.has_value());
  const auto real = behind_newest(*origin_, starts_, landed.at, *landed.pos);
  ASSERT_TRUE(real.has_value());
  std::printf("[late media behind] asked %.2f, true %.2f\n", kBehind, *real);
  EXPECT_NEAR(*real, kBehind, kRecordSlack);
  expect_records_tell_truth(main_, step_at + 1s, true, "late media behind");
}

// The stream's time stamps start over part-way (an encoder that
// reconnected: "#EXT-X-DISCONTINUITY" and time stamps from 1.4 s again),
// and libmpv restarts its playback on the new ones. The picture plays on
// live; the records go on telling the distance to the edge, the buffer one
// can seek back into stays the media held, and the catch-up speed comes on
// only where playback truly lags.
class LiveAcrossTimeStampRestart : public LiveSeekEndToEnd {
 protected:
  static constexpr std::size_t kRestartAt = 14;
  // Between two samples (40 ms apart) the position moves on a fraction of a
  // second; a jump of more is the player taking up the new time stamps.
  static constexpr double kJumpSecs = 5.0;
  LiveAcrossTimeStampRestart() { restart_at_ = kRestartAt; }

  // Where a position of the slot stands on the origin's axis (seconds of
  // media from the start of its first segment): on the old time line before
  // the slot's position jumped, on the new one (shifted by `shift`, what the
  // player added to the new time stamps) from then on.
  std::optional<double> axis_of(double pos, bool new_line, double shift) const {
    const std::size_t from = new_line ? kRestartAt : 0;
    const std::size_t to = new_line ? starts_.size() - 1 : kRestartAt;
    const double at = new_line ? pos - shift : pos;
    double axis = 0.0;
    for (std::size_t seq = 0; seq < to; ++seq) {
      const double length = origin_->segment_duration(seq);
      if (seq >= from && at >= starts_[seq] - 0.05 && at < starts_[seq] + length) return axis + (at - starts_[seq]);
      axis += length;
    }
    return std::nullopt;
  }

  // When a segment's last frame was live. The segments the origin holds
  // from its making were all published then, before the slots started (a
  // loaded machine takes up to a second more); the stream's clock starts
  // with the origin's, which makes the next one a segment later: by it the
  // first ones were made at the stream's pace up to that moment, and the
  // wait before it is no distance behind the edge.
  std::optional<Clock::time_point> published_at(std::uint64_t seq) const {
    const auto published = origin_->published_at(seq);
    if (!published || seq >= kInitiallyPublished || !clock_started_) return published;
    double later = 0.0;
    for (std::uint64_t next = seq + 1; next < kInitiallyPublished; ++next) later += origin_->segment_duration(next);
    return std::max(*published, *clock_started_ - std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(later)));
  }

  // Seconds of media published by `at`, and when the segment holding a
  // place on the axis was published with that segment's end on the axis.
  double published_axis(Clock::time_point at) const {
    double axis = 0.0;
    for (std::uint64_t seq = 0; seq + 1 < starts_.size(); ++seq) {
      const auto published = published_at(seq);
      if (!published || *published > at) break;
      axis += origin_->segment_duration(seq);
    }
    return axis;
  }
  std::optional<double> latency_at(Clock::time_point at, double axis) const {
    double end = 0.0;
    for (std::uint64_t seq = 0; seq + 1 < starts_.size(); ++seq) {
      end += origin_->segment_duration(seq);
      if (axis >= end) continue;
      const auto published = published_at(seq);
      if (!published || *published > at) return std::nullopt;
      return secs(at - *published) + (end - axis);
    }
    return std::nullopt;
  }

  // The instant the slot's position jumped to the new time line and what
  // the player added to the new time stamps.
  struct Jump {
    Clock::time_point at;
    double shift = 0.0;
  };
  std::optional<Jump> jump_of(const Slot& slot) const {
    std::lock_guard lock(slot.mutex);
    std::optional<double> before;
    for (const auto& s : slot.samples) {
      // Before its first playback restart libmpv reads 0: no place yet.
      if (!s.pos || *s.pos == 0.0) continue;
      if (before && std::abs(*s.pos - *before) > kJumpSecs) {
        // The first new frame shown is the new line's first one (within a
        // sampling period): the shift is whole 2^33 ticks of 90 kHz, or none.
        const double raw = *s.pos - starts_[kRestartAt];
        const double wrap = 8589934592.0 / 90000.0;
        for (const double shift : {0.0, wrap, -wrap}) {
          if (std::abs(raw - shift) < 2.0) return Jump{s.at, shift};
        }
        ADD_FAILURE() << slot.id << " jumped to " << *s.pos << ", not to the new line's start";
        return std::nullopt;
      }
      before = s.pos;
    }
    return std::nullopt;
  }
  // Waits until both slots have jumped to the new time line.
  void wait_for_jumps(std::optional<Jump> (&jumps)[2]) const {
    for (const auto until = Clock::now() + 40s; Clock::now() < until && !(jumps[0] && jumps[1]);) {
      std::this_thread::sleep_for(100ms);
      jumps[0] = jump_of(main_);
      jumps[1] = jump_of(squad_);
    }
    ASSERT_TRUE(jumps[0] && jumps[1]) << "the players never reached the new time stamps";
  }
};

TEST_F(LiveAcrossTimeStampRestart, RecordsStayTrueAndCatchUpWaitsForARealLag) {
  ASSERT_NO_FATAL_FAILURE(play_both_live());
  const auto judged_from = Clock::now() + 4s;
  std::optional<Jump> jumps[2];
  // The new line is published about kRestartAt segments after the start.
  ASSERT_NO_FATAL_FAILURE(wait_for_jumps(jumps));
  std::this_thread::sleep_for(10s);
  const auto judged_to = Clock::now();

  std::size_t i = 0;
  for_both([&](Slot& slot) {
    const Jump jump = *jumps[i++];
    std::printf("[restart %s] position jumped by %.2f\n", slot.id.c_str(), jump.shift);
    std::size_t judged = 0;
    std::size_t after = 0;
    for (const auto& r : slot.records.records()) {
      if (r.at < judged_from || r.at > judged_to) continue;
      // The records of the moment the position jumped may have read either side.
      if (std::abs(secs(r.at - jump.at)) < 0.3) continue;
      const auto near = slot.sample_at(r.at);
      if (!near || std::abs(secs(near->at - r.at)) > 0.2) continue;
      const auto axis = axis_of(*near->pos, near->at >= jump.at, jump.shift);
      if (!axis) continue;
      const auto& p = r.payload;
      const double said = p["behind_live_secs"].get<double>();
      const double real = published_axis(near->at) - *axis;
      ++judged;
      after += r.at > jump.at ? 1 : 0;
      std::printf("[restart %s] %+.1f s: record behind %.2f, latency %.2f, speed %.2f, back %.2f, true %.2f\n",
                  slot.id.c_str(), secs(r.at - jump.at), said, p["latency_sec"].get<double>(),
                  p["playback_speed"].get<double>(), p["ram_back_secs"].get<double>(), real);
      EXPECT_NEAR(said, real, kRecordSlack) << slot.id << ": " << p.dump();
      EXPECT_EQ(p["is_timeshifted"], false) << slot.id << ": " << p.dump();
      // What one can seek back into is at most what was played since the load.
      EXPECT_LE(p["ram_back_secs"].get<double>(), *axis + kRecordSlack) << slot.id << ": " << p.dump();
      // The catch-up speed comes on only for playback that truly lags.
      if (p["playback_speed"].get<double>() > 1.0) {
        const auto lag = latency_at(near->at, *axis);
        EXPECT_TRUE(lag && *lag > kSegmentSecs) << slot.id << " caught up at a true latency of "
                                                 << (lag ? *lag : -1.0) << ": " << p.dump();
      }
    }
    EXPECT_GE(judged, 10u) << slot.id;
    EXPECT_GE(after, 5u) << slot.id;
  });
}

// A stream joined near its start, whose time stamps start over part-way: the
// new line's positions climb through the values the old line had. The
// records say how far playback is behind the live edge from the very first
// one a slot sends as playing, and right across the restart, also as the new
// line passes the place where the old one stopped.
class LiveFromLowTimeStamps : public LiveAcrossTimeStampRestart {
 protected:
  // How far a record's distance behind the edge may stand from the truth by
  // the origin's publish clock: the edge the program sees moves on with the
  // clock between two readings of the playlist, as the truth does, so only
  // the reading's own delay stands between them.
  static constexpr double kTight = 0.5;
  LiveFromLowTimeStamps() { pts_offset_ = 0.0; }
};

TEST_F(LiveFromLowTimeStamps, RecordsTellTheDistanceFromTheFirstOnAndAsTheNewLinePassesTheOld) {
  ASSERT_NO_FATAL_FAILURE(play_both_live());
  std::optional<Jump> jumps[2];
  ASSERT_NO_FATAL_FAILURE(wait_for_jumps(jumps));
  // The old line stopped at the end of the segment before the restart; the
  // new line passes that value (its start plus the old line's length) and
  // plays on a few seconds more.
  const double old_end = starts_[kRestartAt - 1] + origin_->segment_duration(kRestartAt - 1);
  const auto passed = [&] {
    const auto s = read_now(main_);
    return s.pos && s.at > jumps[0]->at && *s.pos > old_end + 4.0;
  };
  for (const auto until = Clock::now() + 60s; Clock::now() < until && !passed();) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(passed()) << "the new line never passed the old line's end";
  const auto judged_to = Clock::now();

  std::size_t i = 0;
  for_both([&](Slot& slot) {
    const Jump jump = *jumps[i++];
    std::size_t judged = 0;
    std::size_t near_old_end = 0;
    bool first = true;
    std::vector<Sample> samples;
    {
      std::lock_guard lock(slot.mutex);
      samples = slot.samples;
    }
    for (const auto& r : slot.records.records()) {
      const auto& p = r.payload;
      if (p["is_playing"] != true || r.at > judged_to) continue;
      // The records of the moment the position jumped may have read either side.
      if (std::abs(secs(r.at - jump.at)) < 0.3) continue;
      // The place shown when the record was made; before libmpv shows its
      // first picture (it reads 0 then), the first place it shows.
      std::optional<Sample> near;
      for (const auto& s : samples) {
        if (!s.pos || *s.pos == 0.0) continue;
        const double off = secs(s.at - r.at);
        if (first ? (off >= -0.2 && off <= 1.5) : std::abs(off) <= 0.2) {
          if (!near || std::abs(off) < std::abs(secs(near->at - r.at))) near = s;
        }
      }
      const bool was_first = first;
      first = false;
      if (!near) {
        EXPECT_FALSE(was_first) << slot.id << ": no place shown near the first playing record " << p.dump();
        continue;
      }
      const auto axis = axis_of(*near->pos, near->at >= jump.at, jump.shift);
      if (!axis) continue;
      auto real = latency_at(near->at, *axis);
      if (!real) continue;
      // A first place shown after the record was held there since the
      // record (libmpv showed nothing else): the edge has moved on from it
      // since.
      if (was_first && near->at > r.at) {
        const bool held = std::any_of(samples.begin(), samples.end(), [&](const Sample& s) {
          return s.at >= r.at - 100ms && s.at < near->at && (!s.pos || *s.pos == 0.0);
        });
        if (held) *real -= secs(near->at - r.at);
      }
      ++judged;
      const bool by_old_end = near->at >= jump.at && std::abs(*near->pos - old_end) < 3.0;
      near_old_end += by_old_end ? 1 : 0;
      const double said = p["behind_live_secs"].get<double>();
      std::printf("[low %s] %+.1f s from the jump: pos %.2f, record behind %.2f, latency %.2f, true %.2f%s\n",
                  slot.id.c_str(), secs(r.at - jump.at), *near->pos, said, p["latency_sec"].get<double>(), *real,
                  was_first ? " (first)" : by_old_end ? " (old end)" : "");
      EXPECT_NEAR(said, *real, kTight) << slot.id << (was_first ? " first record" : "") << ": " << p.dump();
      EXPECT_NEAR(p["latency_sec"].get<double>(), *real, kTight) << slot.id << ": " << p.dump();
    }
    EXPECT_GE(judged, 20u) << slot.id;
    EXPECT_GE(near_old_end, 4u) << slot.id << " was seldom judged where the new line passed the old one's end";
  });
}

}  // namespace

}  // namespace mpv_live_seek_e2e_test
