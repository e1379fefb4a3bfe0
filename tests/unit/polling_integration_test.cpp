// The real polling task against the fake Kick web API through the real curl
// program: three cycles, one channel going live between the first two.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "services/polling/polling.hpp"
#include "services/polling/startup_cache.hpp"
#include "services/sound/sound.hpp"
#include "support/fake_kick_api.hpp"
#include "support/recording_sink.hpp"
#include "support/run_async.hpp"
#include "support/test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace config = vantorel::services::config;
namespace kick = vantorel::services::kick_api;
namespace polling = vantorel::services::polling;
namespace sound = vantorel::services::sound;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using vantorel::test::RecordingEventSink;
using vantorel::test::TempDir;
using namespace std::chrono_literals;

struct SoundCount {
  std::atomic<int> played{0};
};

class CountingOutput final : public sound::AudioOutput {
 public:
  explicit CountingOutput(std::shared_ptr<SoundCount> count) : count_(std::move(count)) {}
  sound::PlayOutcome play_wav(std::span<const std::uint8_t>, std::stop_token) override {
    ++count_->played;
    return {};
  }

 private:
  std::shared_ptr<SoundCount> count_;
};

class CountingBackend final : public sound::AudioBackend {
 public:
  explicit CountingBackend(std::shared_ptr<SoundCount> count) : count_(std::move(count)) {}
  std::expected<std::unique_ptr<sound::AudioOutput>, std::string> open() override {
    return std::make_unique<CountingOutput>(count_);
  }
  void release() override {}

 private:
  std::shared_ptr<SoundCount> count_;
};

std::string channel(const std::string& slug, bool live) {
  if (!live) return fmt::format(R"({{"id":1,"slug":"{0}","user":{{"username":"{0}"}},"livestream":null}})", slug);
  return fmt::format(
      R"({{"id":1,"slug":"{0}","user":{{"username":"{0}"}},)"
      R"("livestream":{{"session_title":"Merhaba","viewer_count":12,"categories":[{{"name":"Sohbet"}}]}}}})",
      slug);
}

TEST(PollingIntegration, AChannelGoingLiveBetweenCyclesGivesOneNotificationAndOneSound) {
  FakeKickApi server;
  server.answer("/api/v2/channels/alpha", FakeAnswer::json(channel("alpha", false)));
  server.answer("/api/v2/channels/beta", FakeAnswer::json(channel("beta", false)));

  auto count = std::make_shared<SoundCount>();
  auto player = std::make_unique<sound::AlertSoundPlayer>(std::make_unique<CountingBackend>(count));
  sound::AlertSoundPlayer* player_ref = player.get();
  auto previous_player = sound::replace_alert_sound_player(std::move(player));

  TempDir dir;
  vantorel::core::FakeClock clock;
  RecordingEventSink shell;
  auto paths = std::make_shared<const config::ConfigPaths>(config::ConfigPaths::in_dir(dir.path()));
  auto shared_config = std::make_shared<vantorel::core::AsyncRwLock<config::AppConfig>>();
  {
    auto cfg = shared_config->write_blocking();
    cfg->favorites = {"alpha", "Beta"};
    cfg->custom_sound_path.clear();
  }
  auto api = std::make_shared<kick::KickApiClient>();
  auto http = kick::build_shared_http_client();
  ASSERT_TRUE(http.has_value());
  api->client = std::move(*http);
  api->env = server.shared_environment();
  api->clock = &clock;
  polling::PollingService service = polling::load_startup_cache(&shell, api, shared_config, paths, clock);
  service.polling_running->store(true);

  int cycles = 0;
  std::vector<std::size_t> notifications_after_cycle;
  polling::Sleeper sleeper = [&](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
    ++cycles;
    notifications_after_cycle.push_back(shell.events_named("desktop-notification").size());
    clock.advance(duration);
    if (cycles == 1) server.answer("/api/v2/channels/alpha", FakeAnswer::json(channel("alpha", true)));
    if (cycles == 3) service.polling_running->store(false);
    co_return;
  };
  vantorel::test::run_async(polling::run_polling_loop(service, sleeper), 2);
  player_ref->wait_idle();

  EXPECT_EQ(cycles, 3);
  EXPECT_EQ(notifications_after_cycle, (std::vector<std::size_t>{0, 1, 1}));
  const auto notifications = shell.events_named("desktop-notification");
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].payload.at("title"), "ALPHA Yay\xC4\xB1nda!");
  EXPECT_EQ(count->played.load(), 1);

  const auto cached = config::read_channel_cache(paths->cache_path);
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_TRUE(cached[0].is_live);
  EXPECT_EQ(cached[1].channel_name, "Beta");
  EXPECT_FALSE(cached[1].is_live);
  // Each cycle asked for both channels, through curl.
  EXPECT_EQ(server.count("/api/v2/channels/alpha"), 3u);
  EXPECT_EQ(server.count("/api/v2/channels/beta"), 3u);

  sound::replace_alert_sound_player(std::move(previous_player));
}

}  // namespace
