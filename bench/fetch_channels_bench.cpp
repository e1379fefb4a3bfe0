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
#include "support/fake_kick_api.hpp"

namespace {

namespace asio = boost::asio;
namespace kick = vantorel::services::kick_api;
using Clock = std::chrono::steady_clock;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using vantorel::test::RecordedRequest;

constexpr std::chrono::milliseconds kAnswerDelay{25};
constexpr std::size_t kTransfersAtOnce = 12;

// A channel answer shaped like the service's: the fields the program reads
// among many it skips.
std::string channel_body(std::size_t i, bool live) {
  const std::string slug = fmt::format("kanal{}", i);
  std::string livestream = "null";
  if (live) {
    livestream = fmt::format(
        R"({{"id":{},"slug":"{}-yayin","session_title":"Canlı yayın {} \u00e7ok güzel","is_live":true,)"
        R"("viewer_count":{},"start_time":"2024-05-0{} 18:3{}:00","created_at":"2024-05-0{}T18:3{}:00.000000Z",)"
        R"("language":"Turkish","is_mature":false,"tags":["türkçe","sohbet","oyun"],)"
        R"("categories":[{{"id":{},"name":"Just Chatting","slug":"just-chatting","tags":["IRL"]}},)"
        R"({{"id":15,"name":"Counter-Strike 2","slug":"cs2","tags":["FPS","Shooter"]}}],)"
        R"("thumbnail":{{"url":"https://images.example/{}/720.webp","responsive":"a 1x, b 2x"}}}})",
        40000 + i, slug, i, 17 * i % 9000, 1 + i % 9, i % 10, 1 + i % 9, i % 10, 100 + i % 50, slug);
  }
  return fmt::format(
      R"({{"id":{},"user_id":{},"slug":"{}","is_banned":false,"playback_url":"https://playback.example/{}.m3u8",)"
      R"("vod_enabled":true,"subscription_enabled":true,"followers_count":{},"verified":{},)"
      R"("user":{{"id":{},"username":"Kanal{}","bio":"Merhaba, ben {}! \n\"Yayınlar\" her gün.",)"
      R"("profile_pic":"https://files.example/images/user/{}/profile.webp","instagram":"","twitter":"",)"
      R"("youtube":"","discord":"","tiktok":"","email_verified_at":"2023-01-01T00:00:00.000000Z"}},)"
      R"("livestream":{},"chatroom":{{"id":{},"chatable_type":"App\\Models\\Channel","channel_id":{},)"
      R"("slow_mode":false,"followers_mode":false,"subscribers_mode":false,"emotes_mode":false,)"
      R"("message_interval":0,"following_min_duration":0}},)"
      R"("recent_categories":[{{"id":1,"name":"Just Chatting"}},{{"id":2,"name":"Slots"}}],)"
      R"("banner_image":{{"url":"https://files.example/banner/{}.webp"}},"media":[],"offline_banner_image":null}})",
      i, 90000 + i, slug, slug, 1000 * i, i % 3 == 0 ? "true" : "false", 90000 + i, i, slug, 90000 + i, livestream,
      70000 + i, i, slug);
}

// The fake API answers every channel path after the same delay.
struct Api {
  FakeKickApi server;
  vantorel::core::AsyncRuntime runtime{4, 4};
  std::shared_ptr<kick::KickApiClient> client = std::make_shared<kick::KickApiClient>();

  Api() {
    server.answer_others([](const RecordedRequest& request) {
      const std::string path = request.path();
      const std::string prefix = "/api/v2/channels/kanal";
      if (!path.starts_with(prefix)) return FakeAnswer::json(R"({"message":"Not Found"})", 404);
      FakeAnswer answer = FakeAnswer::json(channel_body(std::strtoul(path.c_str() + prefix.size(), nullptr, 10), true));
      answer.delay = kAnswerDelay;
      return answer;
    });
    auto http = kick::build_shared_http_client();
    if (http) client->client = std::move(*http);
    client->env = server.shared_environment();
  }
};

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
