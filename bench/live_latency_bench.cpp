// True live latency of the embedded player, measured from the loopback
// origin's publish clock (not from the program's own estimate): after 20 s
// (and, with VANTOREL_BENCH_LATENCY_60S=1, after 60 s) of 1 s segments, how
// far the frame libmpv plays lies behind the moment the origin published it.
// A segment counts as captured up to its last frame when it is published, so
// a frame at media time m of segment k was captured at
// published_at(k) - (end of k - m).
//
// Arms, in one run and interleaved (the order rotates from run to run): the
// HLS pipe, libmpv reading the origin directly, and, where streamlink is
// installed, `streamlink --stdout | mpv` (streamlink with its defaults writing
// into a plain libmpv instance that reads the pipe as mpv reads its standard
// input). Each figure is the median of VANTOREL_BENCH_LATENCY_RUNS runs
// (default 3); the ratios are pipe / direct and pipe / streamlink. The
// one-minute load average before and after the bench is printed beside them.
// Goal: pipe latency <= one segment + 0.5 s and <= 0.5x streamlink's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "services/hls_pipe/session.hpp"
#include "services/mpv_player/libmpv.hpp"
#include "services/mpv_player/mpv_calls.hpp"
#include "services/mpv_player/slot_thread.hpp"
#include "bench_stats.hpp"
#include "mpv_bench_support.hpp"
#include "services/player/external_players.hpp"
#include "support/hls_origin.hpp"
#include "support/mpv_test_options.hpp"
#include "support/pipe_client.hpp"
#include "support/stats_recorder.hpp"

namespace live_latency_bench {

namespace {

namespace mpv = vantorel::services::mpv_player;
namespace hls = vantorel::services::hls_pipe;
namespace kick_api = vantorel::services::kick_api;
namespace cmd = vantorel::services::mpv_player::slot_command;
using vantorel::test::HlsOrigin;
using vantorel::test::HlsOriginOptions;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kSegmentSecs = 1.0;

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::max(1, std::atoi(text));
}

bool long_arm_enabled() {
  const char* text = std::getenv("VANTOREL_BENCH_LATENCY_60S");
  return text != nullptr && std::string(text) == "1";
}

using vantorel::bench::load_average;

// A window without readings counts as -1.
double median(std::vector<double> values) { return vantorel::bench::median(std::move(values), -1); }

enum class Arm { Pipe, Direct, Streamlink };

// `streamlink --stdout hls://<url> best` in its own process group, writing into
// a pipe whose read end a plain libmpv instance plays as fd://N.
class StreamlinkPlayer {
 public:
  StreamlinkPlayer(std::shared_ptr<const mpv::MpvLib> lib, const std::string& program, const std::string& url)
      : lib_(std::move(lib)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_fd_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const std::string source = "hls://" + url;
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--stdout"),
                               const_cast<char*>("--loglevel"), const_cast<char*>("error"),
                               const_cast<char*>(source.c_str()), const_cast<char*>("best"), nullptr};
    const int rc = posix_spawn(&child_, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("streamlink did not start");
    core = lib_->create();
    for (const auto& [name, value] : vantorel::test::headless_mpv_options()) {
      lib_->set_option_string(core, name.c_str(), value.c_str());
    }
    if (lib_->initialize(core) < 0) throw std::runtime_error("libmpv did not start");
    const std::string file = "fd://" + std::to_string(read_fd_);
    const char* args[] = {"loadfile", file.c_str(), nullptr};
    lib_->command(core, args);
  }
  ~StreamlinkPlayer() {
    ::kill(-child_, SIGTERM);
    ::waitpid(child_, nullptr, 0);
    lib_->terminate_destroy(core);
    ::close(read_fd_);
  }
  StreamlinkPlayer(const StreamlinkPlayer&) = delete;
  StreamlinkPlayer& operator=(const StreamlinkPlayer&) = delete;

  mpv_handle* core = nullptr;

 private:
  std::shared_ptr<const mpv::MpvLib> lib_;
  pid_t child_ = -1;
  int read_fd_ = -1;
};

// Maps libmpv's position to the origin's media. Positions are the stream's
// own time stamps (each segment's first one is known) unless libmpv moved the
// start to 0; which of the two is decided from the first position read once
// playback runs (before its first restart libmpv reads 0, which is no
// position at all).
struct PublishClock {
  const HlsOrigin& origin;
  std::vector<double> starts;  // time stamp of each segment's start, then the last one's end
  double offset = 0.0;         // position - time stamp

  explicit PublishClock(const HlsOrigin& o) : origin(o) {
    const std::size_t count = o.options().segment_count;
    for (std::uint64_t seq = 0; seq < count; ++seq) starts.push_back(o.segment_pts(seq).value_or(0.0));
    starts.push_back(starts.back() + o.segment_duration(count - 1));
  }

  std::optional<std::uint64_t> first_requested() const {
    for (const auto& r : origin.requests()) {
      for (std::uint64_t seq = 0; seq + 1 < starts.size(); ++seq) {
        if (r.path() == origin.segment_path(seq)) return seq;
      }
    }
    return std::nullopt;
  }

  // Seconds between `now` and the capture of the frame at `position`.
  std::optional<double> latency(double position, Clock::time_point now) const {
    const double m = position - offset;
    for (std::uint64_t seq = 0; seq + 1 < starts.size(); ++seq) {
      if (m < starts[seq] - 0.02 || m >= starts[seq + 1]) continue;
      const auto published = origin.published_at(seq);
      if (!published) return std::nullopt;
      const auto captured = *published - std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(starts[seq + 1] - m));
      return std::chrono::duration<double>(now - captured).count();
    }
    return std::nullopt;
  }
};

// One arm: plays for the longest mark and returns the median true latency
// over the second before each mark (-1 when the window had no reading).
std::vector<double> run_arm(Arm arm, const std::vector<int>& marks_secs, const std::string& streamlink) {
  const auto lib = vantorel::bench::real_libmpv();
  HlsOriginOptions options;
  options.segment_count = static_cast<std::size_t>(marks_secs.back()) + 15;
  options.segment_seconds = kSegmentSecs;
  options.pts_offset = 600.0;  // a stream joined long after it began
  options.initially_published = 4;
  options.window = 4;
  HlsOrigin origin(options);
  PublishClock clock(origin);
  origin.start_auto(std::chrono::milliseconds(static_cast<int>(kSegmentSecs * 1000)));
  std::optional<vantorel::bench::BenchSlot> slot;
  std::optional<StreamlinkPlayer> player;
  const auto sent = Clock::now();
  mpv_handle* core = nullptr;
  if (arm == Arm::Streamlink) {
    player.emplace(lib, streamlink, origin.media_url());
    core = player->core;
  } else {
    slot.emplace(lib, origin, arm == Arm::Pipe);
    slot->worker->send(cmd::LoadLive{origin.media_url(), std::nullopt, mpv::default_header_fields()});
    core = slot->worker->core;
  }

  std::vector<std::vector<double>> windows(marks_secs.size());
  std::optional<double> previous;
  bool calibrated = false;
  while (Clock::now() < sent + std::chrono::seconds(marks_secs.back())) {
    std::this_thread::sleep_for(50ms);
    const auto now = Clock::now();
    const auto position = mpv::read_double(*lib, core, "time-pos");
    if (!position) continue;
    if (!calibrated) {
      // Playback runs once the position moves.
      const bool moving = previous && *position > *previous + 0.01;
      previous = position;
      const auto first = clock.first_requested();
      if (!moving || !first) continue;
      const double stamp = clock.starts[*first];
      if (*position < stamp - 1.0) clock.offset = *position - stamp;
      calibrated = true;
    }
    const double elapsed = std::chrono::duration<double>(now - sent).count();
    for (std::size_t i = 0; i < marks_secs.size(); ++i) {
      if (elapsed >= marks_secs[i] - 1.0 && elapsed < marks_secs[i]) {
        if (const auto l = clock.latency(*position, now)) windows[i].push_back(*l);
      }
    }
  }
  std::vector<double> out;
  for (auto& w : windows) out.push_back(median(w));
  return out;
}

void BM_LiveLatencyFromPublishClock(benchmark::State& state) {
  vantorel::test::ScopedMpvStartupOptions headless(vantorel::test::headless_mpv_options());
  const int runs = env_int("VANTOREL_BENCH_LATENCY_RUNS", 3);
  std::vector<int> marks = {20};
  if (long_arm_enabled()) marks.push_back(60);
  const auto streamlink = vantorel::services::player::find_in_path("streamlink");
  std::vector<Arm> arms = {Arm::Pipe, Arm::Direct};
  if (streamlink) arms.push_back(Arm::Streamlink);
  state.SetLabel(streamlink ? "pipe, direct, streamlink" : "streamlink not installed: its arm skipped");
  state.counters["load_1m_before"] = load_average();
  const auto name = [](Arm a) { return a == Arm::Pipe ? "pipe" : a == Arm::Direct ? "direct" : "streamlink"; };
  for (auto _ : state) {
    // figures[arm][mark] holds one reading per run.
    std::vector<std::vector<std::vector<double>>> figures(arms.size(), std::vector<std::vector<double>>(marks.size()));
    for (int run = 0; run < runs; ++run) {
      // Interleaved: the first arm rotates between runs.
      for (std::size_t k = 0; k < arms.size(); ++k) {
        const std::size_t a = (k + static_cast<std::size_t>(run)) % arms.size();
        const auto got = run_arm(arms[a], marks, streamlink.value_or(""));
        for (std::size_t i = 0; i < marks.size(); ++i) figures[a][i].push_back(got[i]);
      }
    }
    state.SetIterationTime(std::max(median(figures[0][0]), 0.0));
    for (std::size_t i = 0; i < marks.size(); ++i) {
      const std::string at = std::to_string(marks[i]) + "s";
      const double pipe = median(figures[0][i]);
      for (std::size_t a = 0; a < arms.size(); ++a) {
        const double m = median(figures[a][i]);
        state.counters[std::string(name(arms[a])) + "_" + at] = m;
        // A run without readings in the window counts as -1.
        state.counters[std::string(name(arms[a])) + "_worst_" + at] =
            *std::max_element(figures[a][i].begin(), figures[a][i].end());
        state.counters[std::string(name(arms[a])) + "_best_" + at] =
            *std::min_element(figures[a][i].begin(), figures[a][i].end());
        if (a > 0) state.counters["pipe_to_" + std::string(name(arms[a])) + "_" + at] = m > 0 ? pipe / m : 0;
      }
    }
  }
  state.counters["goal_s"] = kSegmentSecs + 0.5;
  state.counters["runs"] = runs;
  state.counters["load_1m_after"] = load_average();
}
BENCHMARK(BM_LiveLatencyFromPublishClock)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace live_latency_bench
