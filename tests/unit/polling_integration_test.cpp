// The real polling task against the fake Kick web API through the real curl
// program: three cycles, one channel going live between the first two.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "services/polling/polling.hpp"
#include "services/polling/startup_cache.hpp"
#include "services/sound/sound.hpp"
#include "support/fake_kick_api.hpp"
#include "support/loopback_http.hpp"
#include "support/recording_sink.hpp"
#include "support/run_async.hpp"
#include "support/test_support.hpp"

namespace polling_integration_test {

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

// The real polling task with a counting alert sound, against `server`.
struct PollingRig {
  explicit PollingRig(FakeKickApi& server, std::vector<std::string> favorites) {
    auto player = std::make_unique<sound::AlertSoundPlayer>(std::make_unique<CountingBackend>(count));
    player_ref = player.get();
    previous_player = sound::replace_alert_sound_player(std::move(player));
    {
      auto cfg = shared_config->write_blocking();
      cfg->favorites = std::move(favorites);
      cfg->custom_sound_path.clear();
    }
    auto api = std::make_shared<kick::KickApiClient>();
    auto http = kick::build_shared_http_client();
    EXPECT_TRUE(http.has_value());
    api->client = std::move(*http);
    api->env = server.shared_environment();
    api->clock = &clock;
    service = polling::load_startup_cache(&shell, api, shared_config, paths, clock);
    service.polling_running->store(true);
  }
  ~PollingRig() { sound::replace_alert_sound_player(std::move(previous_player)); }

  // Runs the task; `between` runs in every pause with the number of cycles
  // done, and the task ends after `cycles`. Returns the notification events
  // counted in each pause.
  std::vector<std::size_t> run(int cycles, const std::function<void(int)>& between) {
    int done = 0;
    std::vector<std::size_t> notifications_after_cycle;
    polling::Sleeper sleeper = [&](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
      ++done;
      notifications_after_cycle.push_back(shell.events_named("desktop-notification").size());
      clock.advance(duration);
      between(done);
      if (done == cycles) service.polling_running->store(false);
      co_return;
    };
    vantorel::test::run_async(polling::run_polling_loop(service, sleeper), 2);
    player_ref->wait_idle();
    return notifications_after_cycle;
  }

  std::shared_ptr<SoundCount> count = std::make_shared<SoundCount>();
  sound::AlertSoundPlayer* player_ref = nullptr;
  std::unique_ptr<sound::AlertSoundPlayer> previous_player;
  TempDir dir;
  vantorel::core::FakeClock clock;
  RecordingEventSink shell;
  std::shared_ptr<const config::ConfigPaths> paths =
      std::make_shared<const config::ConfigPaths>(config::ConfigPaths::in_dir(dir.path()));
  std::shared_ptr<vantorel::core::AsyncRwLock<config::AppConfig>> shared_config =
      std::make_shared<vantorel::core::AsyncRwLock<config::AppConfig>>();
  polling::PollingService service;
};

TEST(PollingIntegration, AChannelGoingLiveBetweenCyclesGivesOneNotificationAndOneSound) {
  FakeKickApi server;
  server.answer("/api/v2/channels/alpha", FakeAnswer::json(channel("alpha", false)));
  server.answer("/api/v2/channels/beta", FakeAnswer::json(channel("beta", false)));
  PollingRig rig(server, {"alpha", "Beta"});

  const auto notifications_after_cycle = rig.run(3, [&](int done) {
    if (done == 1) server.answer("/api/v2/channels/alpha", FakeAnswer::json(channel("alpha", true)));
  });

  EXPECT_EQ(notifications_after_cycle, (std::vector<std::size_t>{0, 1, 1}));
  const auto notifications = rig.shell.events_named("desktop-notification");
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].payload.at("title"), "ALPHA Yay\xC4\xB1nda!");
  EXPECT_EQ(rig.count->played.load(), 1);

  const auto cached = config::read_channel_cache(rig.paths->cache_path);
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_TRUE(cached[0].is_live);
  EXPECT_EQ(cached[1].channel_name, "Beta");
  EXPECT_FALSE(cached[1].is_live);
  // Each cycle asked for both channels, through curl.
  EXPECT_EQ(server.count("/api/v2/channels/alpha"), 3u);
  EXPECT_EQ(server.count("/api/v2/channels/beta"), 3u);
}

// A cycle in which the service answers every lookup with a server error is an
// outage: the list keeps the live cards, cache.json keeps them, and when the
// service is back nothing is announced as gone live.
TEST(PollingIntegration, ServerErrorsForOneCycleKeepTheLastCardsAndAnnounceNothingAfterwards) {
  FakeKickApi server;
  const auto answer_all = [&](bool failing) {
    for (const char* slug : {"alpha", "beta"}) {
      for (const char* version : {"v2", "v1"}) {
        server.answer(fmt::format("/api/{}/channels/{}", version, slug),
                      failing ? FakeAnswer::json(R"({"message":"Server Error"})", 503)
                              : FakeAnswer::json(channel(slug, true)));
      }
    }
  };
  answer_all(false);
  PollingRig rig(server, {"alpha", "beta"});
  std::vector<std::vector<config::ChannelCard>> cache_after;
  const auto notifications_after_cycle = rig.run(3, [&](int done) {
    cache_after.push_back(config::read_channel_cache(rig.paths->cache_path));
    answer_all(done == 1);
  });

  // The failing cycle did ask, on both paths.
  EXPECT_EQ(server.count("/api/v1/channels/alpha"), 1u);
  EXPECT_EQ(notifications_after_cycle, (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(rig.count->played.load(), 0);
  const auto lists = rig.shell.events_named("channels-updated");
  ASSERT_EQ(lists.size(), 3u);
  for (const auto& list : lists) {
    ASSERT_EQ(list.payload.size(), 2u);
    EXPECT_TRUE(list.payload[0].at("is_live").get<bool>() && list.payload[1].at("is_live").get<bool>())
        << list.payload.dump();
    EXPECT_EQ(list.payload[1].at("title"), "Merhaba");
  }
  ASSERT_EQ(cache_after.size(), 3u);
  ASSERT_EQ(cache_after[0].size(), 2u);
  EXPECT_TRUE(cache_after[0][0].is_live && cache_after[0][1].is_live);
  EXPECT_EQ(cache_after[1], cache_after[0]) << "the failing cycle left cache.json as it was";
}

// For one cycle every request is refused by the service's firewall (403), or
// answered with a page that does not read (a challenge page). Such an answer
// tells nothing about the channels: that cycle keeps every card as it was,
// counts all of them failed (what the page reports), leaves cache.json alone,
// and when the refusals stop nothing is announced as gone live.
TEST(PollingIntegration, RefusedOrUnreadableAnswersForOneCycleKeepTheCardsAndAnnounceNothing) {
  FakeAnswer challenge;
  challenge.body = "<!DOCTYPE html><html><head><title>Just a moment...</title></head><body></body></html>";
  challenge.content_type = "text/html";
  FakeAnswer refused_page = challenge;
  refused_page.status = 403;
  struct Refusal {
    const char* what;
    FakeAnswer answer;
  };
  const std::vector<Refusal> refusals = {
      {"refused by the firewall",
       FakeAnswer::json(R"({"error":"Request blocked by security policy."})", 403)},
      {"refused with a page", refused_page},
      {"a challenge page", challenge},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    FakeKickApi server;
    const std::vector<std::string> slugs = {"alpha", "beta", "gamma"};
    const auto answer_all = [&](bool refusing) {
      for (const std::string& slug : slugs) {
        for (const char* version : {"v2", "v1"}) {
          server.answer(fmt::format("/api/{}/channels/{}", version, slug),
                        refusing ? refusal.answer : FakeAnswer::json(channel(slug, true)));
        }
      }
    };
    answer_all(false);
    PollingRig rig(server, slugs);
    std::vector<polling::CycleHealth> health_after;
    std::vector<std::vector<config::ChannelCard>> cache_after;
    const auto notifications_after_cycle = rig.run(3, [&](int done) {
      health_after.push_back(*rig.service.last_cycle_health);
      cache_after.push_back(config::read_channel_cache(rig.paths->cache_path));
      answer_all(done == 1);
    });

    // The refused cycle did ask, on both paths.
    EXPECT_EQ(server.count("/api/v1/channels/gamma"), 1u);
    EXPECT_EQ(health_after,
              (std::vector<polling::CycleHealth>{polling::CycleHealth{0, 3}, polling::CycleHealth{3, 3},
                                                 polling::CycleHealth{0, 3}}));
    EXPECT_EQ(notifications_after_cycle, (std::vector<std::size_t>{0, 0, 0}));
    EXPECT_EQ(rig.count->played.load(), 0);
    const auto lists = rig.shell.events_named("channels-updated");
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[1].payload, lists[0].payload) << "no card changed in the refused cycle";
    ASSERT_EQ(lists[0].payload.size(), 3u);
    for (const auto& card : lists[0].payload) EXPECT_TRUE(card.at("is_live").get<bool>());
    ASSERT_EQ(cache_after.size(), 3u);
    EXPECT_EQ(cache_after[1], cache_after[0]) << "the refused cycle left cache.json as it was";
  }
}

// For one cycle nothing listens where the service should be. That cycle
// starts one curl run (the batch) and asks nothing again one by one; the list
// and cache.json keep the last cards, the cycle counts every card as only the
// last known one (what the page reports as failed), and nothing is announced
// when the service is back.
TEST(PollingIntegration, AnUnreachableServiceForOneCycleTakesOneCurlRunAndKeepsTheLastCards) {
  FakeKickApi server;
  server.answer("/api/v2/channels/alpha", FakeAnswer::json(channel("alpha", true)));
  server.answer("/api/v2/channels/beta", FakeAnswer::json(channel("beta", true)));
  PollingRig rig(server, {"alpha", "beta"});
  vantorel::test::CountingCurl curl;
  const auto reachable = rig.service.kick_api->env;
  const std::uint16_t port = vantorel::test::closed_loopback_port();
  auto unreachable = std::make_shared<kick::KickEnvironment>(server.environment(curl.program()));
  unreachable->web_root = fmt::format("http://127.0.0.1:{}", port);
  unreachable->url_policy = vantorel::test::loopback::policy(port);

  std::vector<polling::CycleHealth> health_after;
  std::vector<std::vector<config::ChannelCard>> cache_after;
  const auto notifications_after_cycle = rig.run(3, [&](int done) {
    health_after.push_back(*rig.service.last_cycle_health);
    cache_after.push_back(config::read_channel_cache(rig.paths->cache_path));
    if (done == 1) rig.service.kick_api->env = unreachable;
    if (done == 2) rig.service.kick_api->env = reachable;
  });

  EXPECT_EQ(curl.runs(), 1u);
  EXPECT_EQ(health_after,
            (std::vector<polling::CycleHealth>{polling::CycleHealth{0, 2}, polling::CycleHealth{2, 2},
                                               polling::CycleHealth{0, 2}}));
  EXPECT_EQ(notifications_after_cycle, (std::vector<std::size_t>{0, 0, 0}));
  const auto lists = rig.shell.events_named("channels-updated");
  ASSERT_EQ(lists.size(), 3u);
  ASSERT_EQ(lists[1].payload.size(), 2u);
  for (const auto& card : lists[1].payload) {
    EXPECT_TRUE(card.at("is_live").get<bool>()) << lists[1].payload.dump();
    EXPECT_EQ(card.at("title"), "Merhaba");
  }
  ASSERT_EQ(cache_after.size(), 3u);
  EXPECT_EQ(cache_after[1], cache_after[0]) << "the unreachable cycle left cache.json as it was";
}

}  // namespace

}  // namespace polling_integration_test
