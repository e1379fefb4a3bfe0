// The embedded player against a live HLS origin on loopback, with real libmpv
// headless (vo=null, ao=null):
//
// - MpvLiveStart: from LoadLive to the first "mpv:stats" record that reports
//   playback, through the pipe and, as the baseline in the same run, with
//   libmpv reading the origin directly (the guard's standard policy refuses
//   the loopback origin, so the load falls back to direct mode).
//   ratio_to_direct below 1 means the pipe starts faster. Goal: at most 1.
// - MpvSettledLatency: the latency the records report after 20 s of 1 s
//   segments through the pipe, with the catch-up speed on and off. Beside it,
//   from the origin's own log: how long after a segment's publication the
//   pipe fetched it. Goal: settled latency within one segment plus 0.5 s.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "services/hls_pipe/session.hpp"
#include "services/mpv_player/libmpv.hpp"
#include "services/mpv_player/slot_thread.hpp"
#include "services/mpv_player/stats.hpp"
#include "mpv_bench_support.hpp"
#include "support/hls_origin.hpp"
#include "support/mpv_test_options.hpp"
#include "support/pipe_client.hpp"
#include "support/stats_recorder.hpp"

namespace mpv_player_bench {

namespace {

namespace mpv = vantorel::services::mpv_player;
namespace hls = vantorel::services::hls_pipe;
namespace kick_api = vantorel::services::kick_api;
namespace cmd = vantorel::services::mpv_player::slot_command;
using vantorel::test::HlsOrigin;
using vantorel::test::HlsOriginOptions;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kSegmentSeconds = 1.0;

using StatsShell = vantorel::test::StatsRecorder;
using Slot = vantorel::bench::BenchSlot;
using vantorel::bench::real_libmpv;

HlsOriginOptions live_origin(std::size_t segments) {
  HlsOriginOptions options;
  options.segment_count = segments;
  options.segment_seconds = kSegmentSeconds;
  options.initially_published = 4;
  options.window = 4;
  return options;
}

// Seconds from LoadLive to the first playing record on a fresh origin.
double start_time(Slot& slot, const std::string& url) {
  slot.records.clear();
  const auto sent = Clock::now();
  slot.worker->send(cmd::LoadLive{url, std::nullopt, mpv::default_header_fields()});
  const auto playing = slot.records.wait_for(StatsShell::playing, 30s);
  slot.worker->send(cmd::Stop{});
  if (!playing) return 30.0;
  return std::chrono::duration<double>(playing->at - sent).count();
}

void BM_MpvLiveStart(benchmark::State& state) {
  vantorel::test::ScopedMpvStartupOptions headless(vantorel::test::headless_mpv_options());
  const auto lib = real_libmpv();
  double pipe_total = 0;
  double direct_total = 0;
  for (auto _ : state) {
    double pipe_secs = 0;
    double direct_secs = 0;
    {
      HlsOrigin origin(live_origin(20));
      origin.start_auto(std::chrono::milliseconds(static_cast<int>(kSegmentSeconds * 1000)));
      Slot slot(lib, origin, true);
      pipe_secs = start_time(slot, origin.media_url());
    }
    {
      HlsOrigin origin(live_origin(20));
      origin.start_auto(std::chrono::milliseconds(static_cast<int>(kSegmentSeconds * 1000)));
      Slot slot(lib, origin, false);
      direct_secs = start_time(slot, origin.media_url());
    }
    state.SetIterationTime(pipe_secs);
    pipe_total += pipe_secs;
    direct_total += direct_secs;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["pipe_ms"] = pipe_total / n * 1000;
  state.counters["direct_ms"] = direct_total / n * 1000;
  state.counters["ratio_to_direct"] = pipe_total / direct_total;
}
BENCHMARK(BM_MpvLiveStart)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Mean reported latency over the records of the last two seconds.
double settled_latency(const std::vector<StatsShell::Record>& records) {
  if (records.empty()) return -1;
  const auto end = records.back().at;
  double sum = 0;
  int n = 0;
  for (const auto& r : records) {
    if (r.at + 2s < end || r.payload["is_playing"] != true || !r.payload["latency_sec"].is_number()) continue;
    sum += r.payload["latency_sec"].get<double>();
    ++n;
  }
  return n == 0 ? -1 : sum / n;
}

// Median milliseconds from a segment's publication to the pipe's request for it.
double publish_to_fetch_ms(const HlsOrigin& origin) {
  std::vector<double> delays;
  const auto requests = origin.requests();
  const std::uint64_t last = origin.newest_sequence().value_or(0);
  for (std::uint64_t seq = origin.options().initially_published; seq <= last; ++seq) {
    const auto published = origin.published_at(seq);
    if (!published) continue;
    const std::string path = origin.segment_path(seq);
    for (const auto& r : requests) {
      if (r.path() == path) {
        delays.push_back(std::chrono::duration<double, std::milli>(r.received - *published).count());
        break;
      }
    }
  }
  if (delays.empty()) return -1;
  std::sort(delays.begin(), delays.end());
  return delays[delays.size() / 2];
}

void BM_MpvSettledLatency(benchmark::State& state) {
  vantorel::test::ScopedMpvStartupOptions headless(vantorel::test::headless_mpv_options());
  const auto lib = real_libmpv();
  for (auto _ : state) {
    double latency[2] = {0, 0};
    double fetch_ms = 0;
    for (const bool catch_up : {true, false}) {
      vantorel::test::set_mpv_catch_up_disabled(!catch_up);
      HlsOrigin origin(live_origin(30));
      origin.start_auto(std::chrono::milliseconds(static_cast<int>(kSegmentSeconds * 1000)));
      Slot slot(lib, origin, true);
      slot.worker->send(cmd::LoadLive{origin.media_url(), std::nullopt, mpv::default_header_fields()});
      std::this_thread::sleep_for(20s);
      latency[catch_up ? 0 : 1] = settled_latency(slot.records.records());
      if (catch_up) fetch_ms = publish_to_fetch_ms(origin);
    }
    vantorel::test::set_mpv_catch_up_disabled(false);
    state.SetIterationTime(latency[0]);
    state.counters["latency_catch_up_s"] = latency[0];
    state.counters["latency_no_catch_up_s"] = latency[1];
    state.counters["ratio_to_no_catch_up"] = latency[1] > 0 ? latency[0] / latency[1] : 0;
    state.counters["goal_s"] = kSegmentSeconds + 0.5;
    state.counters["publish_to_fetch_ms"] = fetch_ms;
  }
}
BENCHMARK(BM_MpvSettledLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace mpv_player_bench
