// The page's road from play_stream to the first "mpv:stats" record that
// reports playback, with real libmpv headless against the loopback origins
// and the fake Kick web API: play_stream, get_stream_info, get_hls_variants,
// mpv_load_stream of the smallest variant, then the wait for is_playing.
// Through the HLS pipe and, as the baseline in the same run, with the pipe
// refused so that libmpv reads the origin directly, with libmpv already
// loaded. ratio_to_direct (of the medians) below 1 means the pipe road is
// faster; loadavg_1m tells how busy the machine was.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_stats.hpp"
#include "commands/player.hpp"
#include "services/mpv_player/libmpv.hpp"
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

using vantorel::bench::median;

// Pairs of one pipe and one direct run, each on a fresh rig, with libmpv
// loaded once beforehand and kept, as the program keeps it after its first
// player. The arm that runs first alternates from pair to pair, so neither
// one always meets the colder machine; the medians keep one slow run from
// deciding the ratio.
constexpr int kPairs = 9;

void BM_PlayStreamToFirstPlayingRecord(benchmark::State& state) {
  const auto lib = vantorel::services::mpv_player::load_libmpv(vantorel::services::mpv_player::LibmpvSearch{});
  if (!lib) {
    state.SkipWithError(lib.error().display_text().c_str());
    return;
  }
  std::vector<double> pipe;
  std::vector<double> direct;
  std::vector<double> pair_ratios;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      const bool pipe_first = pair % 2 == 0;
      const double first = play_to_first_frame(pipe_first);
      const double second = play_to_first_frame(!pipe_first);
      pipe.push_back(pipe_first ? first : second);
      direct.push_back(pipe_first ? second : first);
      pair_ratios.push_back(pipe.back() / direct.back());
    }
    state.SetIterationTime(median(pipe));
  }
  state.counters["pairs"] = static_cast<double>(pipe.size());
  state.counters["pipe_median_ms"] = median(pipe) * 1000;
  state.counters["direct_median_ms"] = median(direct) * 1000;
  state.counters["ratio_to_direct"] = median(pipe) / median(direct);
  state.counters["pair_ratio_median"] = median(pair_ratios);
  state.counters["pipe_max_ms"] = *std::max_element(pipe.begin(), pipe.end()) * 1000;
  state.counters["direct_max_ms"] = *std::max_element(direct.begin(), direct.end()) * 1000;
  state.counters["loadavg_1m"] = vantorel::bench::load_average();
}
BENCHMARK(BM_PlayStreamToFirstPlayingRecord)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace playback_bench
