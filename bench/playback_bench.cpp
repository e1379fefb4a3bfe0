// The page's road from play_stream to the first "mpv:stats" record that
// reports playback, with real libmpv headless against the loopback origins
// and the fake Kick web API: play_stream, get_stream_info, get_hls_variants,
// mpv_load_stream of the smallest variant, then the wait for is_playing.
// Through the HLS pipe and, as the baseline in the same run, with the pipe
// refused so that libmpv reads the origin directly. ratio_to_direct below 1
// means the pipe road is faster.

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "commands/player.hpp"
#include "support/playback_rig.hpp"

namespace playback_bench {

namespace {

namespace commands = vantorel::commands::player;
using vantorel::test::PlaybackRig;
using vantorel::test::PlaybackRigOptions;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Seconds from play_stream to the first playing record, on a fresh rig.
double play_to_first_frame(bool pipe) {
  PlaybackRigOptions options;
  options.pipe = pipe;
  PlaybackRig rig(options);
  const auto started = Clock::now();
  auto info = rig.run(commands::play_stream(rig.state, &rig.events, "foo", std::nullopt, std::nullopt));
  if (!info) throw std::runtime_error(info.error().display_text());
  auto stream = rig.run(commands::get_stream_info(rig.state, "foo"));
  if (!stream) throw std::runtime_error(stream.error().display_text());
  auto variants = rig.run(commands::get_hls_variants(rig.state, (*stream)["playback_url"].get<std::string>()));
  if (!variants || variants->empty()) throw std::runtime_error("no variants");
  const std::string url = variants->back()["url"];
  auto loaded = rig.run(commands::mpv_load_stream(rig.runtime, rig.manager, url, std::nullopt, std::nullopt));
  if (!loaded) throw std::runtime_error(loaded.error().display_text());
  const auto playing = rig.stats.wait_for(vantorel::test::StatsRecorder::playing, 30s);
  if (!playing) return 30.0;
  return std::chrono::duration<double>(playing->at - started).count();
}

void BM_PlayStreamToFirstPlayingRecord(benchmark::State& state) {
  double pipe_total = 0;
  double direct_total = 0;
  for (auto _ : state) {
    const double pipe_secs = play_to_first_frame(true);
    const double direct_secs = play_to_first_frame(false);
    state.SetIterationTime(pipe_secs);
    pipe_total += pipe_secs;
    direct_total += direct_secs;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["pipe_ms"] = pipe_total / n * 1000;
  state.counters["direct_ms"] = direct_total / n * 1000;
  state.counters["ratio_to_direct"] = pipe_total / direct_total;
}
BENCHMARK(BM_PlayStreamToFirstPlayingRecord)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace playback_bench
