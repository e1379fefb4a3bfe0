// Benchmarks of the batched channel lookup and of channel record reading, each
// reported as a ratio against a baseline measured in the same run:
//   fetch_channels  wall time / ideal, where the ideal is ceil(n / 12) round
//                   trips of the fake API's fixed answer delay (curl runs 12
//                   transfers at a time);
//   record reading  time of parse_channel_response / time of a plain
//                   nlohmann::json::parse of the same bodies.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "services/kick_api/channel_batch.hpp"
#include "services/kick_api/client.hpp"
#include "services/kick_api/records.hpp"
#include "bench/kick_api_bench_support.hpp"

namespace fetch_channels_bench {

namespace {

namespace asio = boost::asio;
namespace kick = vantorel::services::kick_api;
using Clock = std::chrono::steady_clock;
using vantorel::bench::Api;
using vantorel::bench::channel_body;
using vantorel::bench::kAnswerDelay;
using vantorel::bench::kTransfersAtOnce;

void BM_FetchChannels(benchmark::State& state) {
  static Api api;
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) names.push_back(fmt::format("Kanal{}", i));
  const double ideal_seconds =
      std::chrono::duration<double>(kAnswerDelay).count() * static_cast<double>((n + kTransfersAtOnce - 1) / kTransfersAtOnce);

  double total_seconds = 0;
  std::size_t missing = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto results =
        asio::co_spawn(api.runtime.executor(), kick::fetch_channels(*api.client, names), asio::use_future).get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    total_seconds += seconds;
    for (const auto& [slug, outcome] : results) missing += outcome.has_value() ? 0 : 1;
    benchmark::DoNotOptimize(results);
  }
  const double per_call = total_seconds / static_cast<double>(state.iterations());
  state.counters["ideal_ms"] = ideal_seconds * 1000;
  state.counters["ratio_to_ideal"] = per_call / ideal_seconds;
  state.counters["failed_channels"] = static_cast<double>(missing);
}
BENCHMARK(BM_FetchChannels)->Arg(12)->Arg(100)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ParseChannelRecords(benchmark::State& state) {
  std::vector<std::string> bodies;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    bodies.push_back(channel_body(i, i % 2 == 0));
    bytes += bodies.back().size();
  }
  double ours = 0;
  double baseline = 0;
  std::size_t failures = 0;
  for (auto _ : state) {
    // The same bodies through the strict record reader and through a plain DOM parse.
    auto start = Clock::now();
    for (const std::string& body : bodies) {
      auto record = kick::parse_channel_response(body);
      failures += record.has_value() ? 0 : 1;
      benchmark::DoNotOptimize(record);
    }
    const double ours_seconds = std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    for (const std::string& body : bodies) {
      auto value = nlohmann::json::parse(body, nullptr, false);
      failures += value.is_discarded() ? 1 : 0;
      benchmark::DoNotOptimize(value);
    }
    const double baseline_seconds = std::chrono::duration<double>(Clock::now() - start).count();

    state.SetIterationTime(ours_seconds);
    ours += ours_seconds;
    baseline += baseline_seconds;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(bodies.size()) * static_cast<double>(state.iterations()) / ours);
  state.counters["ratio_to_nlohmann"] = ours / baseline;
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_ParseChannelRecords)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace fetch_channels_bench
