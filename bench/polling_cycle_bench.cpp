// One guest polling cycle against the fake Kick web API, whose every channel
// answer comes after a fixed delay. Reported against a baseline of the same
// run: the wall time as a ratio to the ideal (ceil(n / 12) batched round trips
// of that delay), and the CPU time this process spent per cycle, which is the
// work done outside waiting (the fake API's share included).

#include <benchmark/benchmark.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/kick_api_bench_support.hpp"
#include "services/config/config_file.hpp"
#include "services/polling/polling.hpp"
#include "services/polling/startup_cache.hpp"
#include "support/test_support.hpp"

namespace polling_cycle_bench {

namespace {

namespace asio = boost::asio;
namespace polling = vantorel::services::polling;
namespace config = vantorel::services::config;
using Clock = std::chrono::steady_clock;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_GuestPollingCycle(benchmark::State& state) {
  static vantorel::bench::Api api;
  static vantorel::test::TempDir dir;
  const auto n = static_cast<std::size_t>(state.range(0));

  config::AppConfig settings = config::AppConfig::defaults();
  settings.favorites.clear();
  for (std::size_t i = 0; i < n; ++i) settings.favorites.push_back(fmt::format("Kanal{}", i));
  settings.sound_notifications_enabled = false;
  auto shared_config = std::make_shared<vantorel::core::AsyncRwLock<config::AppConfig>>(settings);
  auto paths = std::make_shared<const config::ConfigPaths>(config::ConfigPaths::in_dir(dir.path()));
  polling::PollingService service = polling::load_startup_cache(nullptr, api.client, shared_config, paths);

  const double ideal_seconds = std::chrono::duration<double>(vantorel::bench::kAnswerDelay).count() *
                               static_cast<double>((n + vantorel::bench::kTransfersAtOnce - 1) /
                                                   vantorel::bench::kTransfersAtOnce);
  double wall = 0;
  double cpu = 0;
  for (auto _ : state) {
    // Every cycle goes to the network: no short-cut after the previous one.
    asio::co_spawn(api.runtime.executor(), polling::invalidate_last_refresh(service), asio::use_future).get();
    const double cpu_start = process_cpu_seconds();
    const auto start = Clock::now();
    auto cards = asio::co_spawn(api.runtime.executor(), polling::poll_channels_once(service), asio::use_future).get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cpu += process_cpu_seconds() - cpu_start;
    wall += seconds;
    state.SetIterationTime(seconds);
    benchmark::DoNotOptimize(cards);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["ideal_ms"] = ideal_seconds * 1000;
  state.counters["ratio_to_ideal"] = wall / iterations / ideal_seconds;
  state.counters["cpu_ms_per_cycle"] = cpu / iterations * 1000;
}
BENCHMARK(BM_GuestPollingCycle)->Arg(50)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

}  // namespace polling_cycle_bench
