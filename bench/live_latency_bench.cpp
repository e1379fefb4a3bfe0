// True live latency of the embedded player, measured from the loopback
// origin's publish clock (not from the program's own estimate): after 20 s
// (and, with VANTOREL_BENCH_LATENCY_60S=1, after 60 s) of 1 s segments, how
// far the frame libmpv plays lies behind the moment the origin published it.
// A segment counts as captured up to its last frame when it is published, so
// a frame at media time m of segment k was captured at
// published_at(k) - (end of k - m).
//
// Arms, in one run and interleaved (the order alternates from run to run):
// the HLS pipe and libmpv reading the origin directly. A `streamlink | mpv`
// arm is not measured: the label says so (and whether streamlink is there). Each figure
// is the median of VANTOREL_BENCH_LATENCY_RUNS runs (default 3); the ratios
// are pipe / direct (and pipe / streamlink). The one-minute load average at
// the end of the bench is printed beside them.
// Goal: pipe latency <= one segment + 0.5 s.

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

#include <unistd.h>

#include "services/hls_pipe/session.hpp"
#include "services/mpv_player/libmpv.hpp"
#include "services/mpv_player/mpv_calls.hpp"
#include "services/mpv_player/slot_thread.hpp"
#include "mpv_bench_support.hpp"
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

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

bool streamlink_installed() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((dir + "/streamlink").c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    rest.erase(0, colon + 1);
  }
  return false;
}

// Maps libmpv's position to the origin's media: the first segment requested
// is where playback began, and its first position reading marks its start.
struct PublishClock {
  const HlsOrigin& origin;
  std::vector<double> starts;  // media time of each segment's start
  double offset = 0.0;         // position - media time

  explicit PublishClock(const HlsOrigin& o) : origin(o) {
    const auto& media = vantorel::test::ts_media(o.options().segment_count, o.options().segment_seconds);
    double at = 0.0;
    for (const double d : media.durations) {
      starts.push_back(at);
      at += d;
    }
    starts.push_back(at);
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
      if (m < starts[seq] || m >= starts[seq + 1]) continue;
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
// over the second before each mark.
std::vector<double> run_arm(bool pipe, const std::vector<int>& marks_secs) {
  const auto lib = vantorel::bench::real_libmpv();
  HlsOriginOptions options;
  options.segment_count = static_cast<std::size_t>(marks_secs.back()) + 15;
  options.segment_seconds = kSegmentSecs;
  options.initially_published = 4;
  options.window = 4;
  HlsOrigin origin(options);
  PublishClock clock(origin);
  origin.start_auto(std::chrono::milliseconds(static_cast<int>(kSegmentSecs * 1000)));
  vantorel::bench::BenchSlot slot(lib, origin, pipe);
  const auto sent = Clock::now();
  slot.worker->send(cmd::LoadLive{origin.media_url(), std::nullopt, mpv::default_header_fields()});

  std::vector<std::vector<double>> windows(marks_secs.size());
  bool calibrated = false;
  while (Clock::now() < sent + std::chrono::seconds(marks_secs.back())) {
    std::this_thread::sleep_for(50ms);
    const auto now = Clock::now();
    const auto position = mpv::read_double(*lib, slot.worker->core, "time-pos");
    if (!position) continue;
    if (!calibrated) {
      const auto first = clock.first_requested();
      if (!first) continue;
      clock.offset = *position - clock.starts[*first];
      calibrated = true;
      continue;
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
  const bool streamlink = streamlink_installed();
  // The streamlink arm is not written yet; the note says why it has no figure.
  state.SetLabel(streamlink ? "streamlink arm not measured yet" : "streamlink not installed: its arm skipped");
  for (auto _ : state) {
    std::vector<std::vector<double>> pipe(marks.size());
    std::vector<std::vector<double>> direct(marks.size());
    for (int run = 0; run < runs; ++run) {
      // Interleaved: the first arm alternates between runs.
      for (const bool pipe_arm : run % 2 == 0 ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
        const auto figures = run_arm(pipe_arm, marks);
        for (std::size_t i = 0; i < marks.size(); ++i) (pipe_arm ? pipe : direct)[i].push_back(figures[i]);
      }
    }
    state.SetIterationTime(median(pipe[0]));
    for (std::size_t i = 0; i < marks.size(); ++i) {
      const std::string at = std::to_string(marks[i]) + "s";
      const double p = median(pipe[i]);
      const double d = median(direct[i]);
      state.counters["pipe_" + at] = p;
      state.counters["direct_" + at] = d;
      state.counters["pipe_to_direct_" + at] = d > 0 ? p / d : 0;
      // A run without readings in the window counts as -1.
      state.counters["pipe_best_" + at] = *std::min_element(pipe[i].begin(), pipe[i].end());
      state.counters["pipe_worst_" + at] = *std::max_element(pipe[i].begin(), pipe[i].end());
    }
  }
  state.counters["goal_s"] = kSegmentSecs + 0.5;
  state.counters["runs"] = runs;
  state.counters["load_1m"] = load_average();
}
BENCHMARK(BM_LiveLatencyFromPublishClock)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace live_latency_bench
