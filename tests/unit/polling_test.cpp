#include "services/polling/polling.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/rfc3339.hpp"
#include "services/kick_api/channel_batch.hpp"
#include "services/polling/cards.hpp"
#include "services/polling/startup_cache.hpp"
#include "support/fake_curl.hpp"
#include "support/fake_kick_api.hpp"
#include "support/recording_sink.hpp"
#include "support/run_async.hpp"
#include "support/test_support.hpp"

namespace polling_test {

namespace {

namespace asio = boost::asio;
namespace config = vantorel::services::config;
namespace kick = vantorel::services::kick_api;
namespace polling = vantorel::services::polling;
using config::ChannelCard;
using vantorel::core::FakeClock;
using vantorel::test::CapturingSink;
using vantorel::test::FakeCurl;
using vantorel::test::RecordingEventSink;
using vantorel::test::TempDir;
using vantorel::test::run_async;
using namespace std::chrono_literals;

constexpr std::string_view kOutageLine =
    "Genel a\xC4\x9F kesintisi alg\xC4\xB1land\xC4\xB1 ({}/{} kanal hata ald\xC4\xB1). "
    "Bildirim f\xC4\xB1rt\xC4\xB1nas\xC4\xB1 bast\xC4\xB1r\xC4\xB1ld\xC4\xB1.";

std::string live_body(const std::string& slug, const std::string& category = "Just Chatting") {
  return fmt::format(
      R"({{"id":1,"slug":"{0}","user":{{"username":"{0}"}},)"
      R"("livestream":{{"session_title":"live {0}","viewer_count":7,"categories":[{{"name":"{1}"}}]}}}})",
      slug, category);
}
std::string offline_body(const std::string& slug) {
  return fmt::format(R"({{"id":1,"slug":"{0}","user":{{"username":"{0}"}},"livestream":null}})", slug);
}

// Names and live flags of a channel-list payload.
std::vector<std::string> names_of(const nlohmann::ordered_json& payload) {
  std::vector<std::string> names;
  for (const auto& card : payload) names.push_back(card.at("channel_name").get<std::string>());
  return names;
}
std::vector<bool> live_of(const nlohmann::ordered_json& payload) {
  std::vector<bool> live;
  for (const auto& card : payload) live.push_back(card.at("is_live").get<bool>());
  return live;
}
std::vector<std::string> names_of(const std::vector<ChannelCard>& cards) {
  std::vector<std::string> names;
  for (const auto& card : cards) names.push_back(card.channel_name);
  return names;
}

// A polling service against a scripted curl: a channel with a batch body
// answers, a channel scripted as missing answers 404, and every other lookup
// fails to connect (the web root is a closed loopback port) -> a network error.
class PollingTest : public ::testing::Test {
 protected:
  PollingTest() {
    const auto port = vantorel::test::closed_loopback_port();
    env.web_root = fmt::format("http://127.0.0.1:{}", port);
    env.curl_program = curl.program();
    env.url_policy.admitted_origins = {fmt::format("127.0.0.1:{}", port)};
    curl.set_exit(7);
    paths = std::make_shared<const config::ConfigPaths>(config::ConfigPaths::in_dir(dir.path()));
    shared_config = std::make_shared<vantorel::core::AsyncRwLock<config::AppConfig>>();
  }

  polling::PollingService& service() {
    if (!built) {
      auto api = std::make_shared<kick::KickApiClient>();
      auto http = kick::build_shared_http_client();
      EXPECT_TRUE(http.has_value());
      api->client = std::move(*http);
      api->env = std::make_shared<const kick::KickEnvironment>(env);
      api->clock = &clock;
      built.emplace(polling::load_startup_cache(&shell, api, shared_config, paths, clock));
    }
    return *built;
  }

  std::string url(const std::string& slug, const char* version = "v2") const {
    return fmt::format("{}/api/{}/channels/{}", env.web_root, version, slug);
  }
  void live(const std::string& slug) { curl.set_batch_body(url(slug), live_body(slug)); }
  void offline(const std::string& slug) { curl.set_batch_body(url(slug), offline_body(slug)); }
  void missing(const std::string& slug) {
    for (const char* version : {"v2", "v1"}) curl.set_url_answer(url(slug, version), "{\"message\":\"x\"}\n404", 0);
  }

  void set_favorites(std::vector<std::string> favorites) { shared_config->write_blocking()->favorites = std::move(favorites); }

  std::vector<ChannelCard> cycle() { return run_async(polling::poll_channels_once(service())); }

  TempDir dir;
  FakeCurl curl;
  FakeClock clock;
  RecordingEventSink shell;
  kick::KickEnvironment env;
  std::shared_ptr<const config::ConfigPaths> paths;
  std::shared_ptr<vantorel::core::AsyncRwLock<config::AppConfig>> shared_config;
  std::optional<polling::PollingService> built;
};

// ---- the interval and the task ----------------------------------------------

TEST(PollingInterval, BelowSixteenSecondsIsFifteen) {
  const std::vector<std::pair<std::uint64_t, std::chrono::seconds>> cases{
      {0, 15s}, {10, 15s}, {15, 15s}, {16, 16s}, {300, 300s}};
  for (const auto& [setting, expected] : cases) {
    EXPECT_EQ(polling::polling_interval(setting), expected) << setting;
  }
}

TEST_F(PollingTest, TheTaskRunsACycleFirstThenSleepsTheIntervalReadBeforeEachCycle) {
  for (const auto& [setting, first_sleep] : std::vector<std::pair<std::uint64_t, std::chrono::nanoseconds>>{
           {0, 15s}, {10, 15s}, {15, 15s}, {16, 16s}, {300, 300s}}) {
    shell.clear();
    built.reset();
    shared_config->write_blocking()->refresh_interval_seconds = setting;
    polling::PollingService& svc = service();
    svc.polling_running->store(true);

    std::vector<std::chrono::nanoseconds> sleeps;
    std::vector<std::size_t> events_at_sleep;
    polling::Sleeper sleeper = [&](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
      sleeps.push_back(duration);
      events_at_sleep.push_back(shell.events().size());
      clock.advance(duration);
      if (sleeps.size() == 1) {
        auto guard = co_await svc.config->write();
        guard->refresh_interval_seconds = 16;
      } else {
        svc.polling_running->store(false);
      }
    };
    run_async(polling::run_polling_loop(svc, sleeper));
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_EQ(sleeps[0], first_sleep) << setting;
    // The change made during the first pause applies to the sleep after the next cycle.
    EXPECT_EQ(sleeps[1], std::chrono::nanoseconds(16s)) << setting;
    // Each pause follows a complete cycle (an empty list: two list events and
    // the list's health per cycle).
    EXPECT_EQ(events_at_sleep, (std::vector<std::size_t>{3, 6}));
  }
}

// An event sink whose first emit throws (`non_std`: a value that is not a
// std::exception); later emits are recorded by `inner`.
class ThrowingOnceSink final : public vantorel::core::EventSink {
 public:
  ThrowingOnceSink(vantorel::core::EventSink& inner, bool non_std) : inner_(inner), non_std_(non_std) {}
  vantorel::core::Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (!thrown_) {
      thrown_ = true;
      if (non_std_) throw 42;
      throw std::runtime_error("emit broke");
    }
    return inner_.emit(event, payload);
  }

 private:
  vantorel::core::EventSink& inner_;
  bool non_std_;
  bool thrown_ = false;
};

std::vector<vantorel::test::LoggedLine> polling_errors(const CapturingSink& sink) {
  std::vector<vantorel::test::LoggedLine> out;
  for (const auto& line : sink.lines()) {
    if (line.target == "vantorel_lib::services::polling" && line.level == vantorel::core::log::Level::Error)
      out.push_back(line);
  }
  return out;
}

TEST_F(PollingTest, ACycleThatThrowsIsLoggedAndTheNextCycleStillRuns) {
  for (const bool non_std : {false, true}) {
    SCOPED_TRACE(non_std ? "not a std::exception" : "std::runtime_error");
    CapturingSink log;
    shell.clear();
    built.reset();
    polling::PollingService& svc = service();
    ThrowingOnceSink throwing(shell, non_std);
    svc.app_handle = &throwing;
    svc.polling_running->store(true);

    std::size_t sleeps = 0;
    polling::Sleeper sleeper = [&](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
      clock.advance(duration);
      if (++sleeps == 2) svc.polling_running->store(false);
      co_return;
    };
    run_async(polling::run_polling_loop(svc, sleeper));

    // The first cycle broke at its first event; the second ran whole (an
    // empty list: both events, then its health).
    EXPECT_EQ(sleeps, 2u);
    EXPECT_EQ(shell.names(), (std::vector<std::string>{"channels:live-ready", "channels-updated", "channels:health"}));
    const auto errors = polling_errors(log);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find(non_std ? "std::exception olmayan" : "emit broke"), std::string::npos)
        << errors[0].message;
  }
}

TEST_F(PollingTest, TheEndOfTheTaskIsLoggedWithItsReason) {
  struct Case {
    const char* name;
    bool sleeper_throws;  // else the running flag is cleared in the pause
    vantorel::core::log::Level level;
    std::string message;
  };
  const std::vector<Case> cases{
      {"ended by an error", true, vantorel::core::log::Level::Error,
       "Kanal yoklama g\xC3\xB6revi bir hatayla sona erdi: timer broke"},
      {"ended", false, vantorel::core::log::Level::Warn, "Kanal yoklama g\xC3\xB6revi sona erdi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingSink log;
    built.reset();
    polling::PollingService& svc = service();
    svc.polling_running->store(true);
    polling::Sleeper sleeper = [&](std::chrono::nanoseconds) -> asio::awaitable<void> {
      if (c.sleeper_throws) throw std::runtime_error("timer broke");
      svc.polling_running->store(false);
      co_return;
    };
    asio::io_context io;
    polling::spawn_polling_task(svc, io.get_executor(), sleeper);
    io.run();  // returns once the task has ended

    std::vector<vantorel::test::LoggedLine> lines;
    for (const auto& line : log.lines()) {
      if (line.target == "vantorel_lib::services::polling") lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].message, c.message);
  }
}

// ---- the short-cut ------------------------------------------------------------

TEST_F(PollingTest, ACycleWithinOnePointFiveSecondsOfTheLastReturnsTheCurrentCardsWithoutRequests) {
  set_favorites({"abc"});
  live("abc");
  ASSERT_EQ(cycle().size(), 1u);
  const int runs = curl.runs();
  const auto events = shell.events().size();

  clock.advance(1499ms);
  const auto cards = cycle();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_TRUE(cards[0].is_live);  // the stored card
  EXPECT_EQ(curl.runs(), runs);
  EXPECT_EQ(shell.events().size(), events);

  clock.advance(1ms);  // exactly 1.5 seconds is not less
  offline("abc");
  clock.advance(10s);  // and past the lookup cache
  const auto fresh = cycle();
  EXPECT_GT(curl.runs(), runs);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_FALSE(fresh[0].is_live);

  // Cleared: the very next cycle fetches again.
  const int before = curl.runs();
  run_async(polling::invalidate_last_refresh(service()));
  cycle();
  EXPECT_GT(curl.runs(), before);
}

TEST_F(PollingTest, ACycleExactlyOnePointFiveSecondsAfterTheLastIsAFullCycle) {
  set_favorites({"abc"});
  live("abc");
  ASSERT_EQ(cycle().size(), 1u);
  const auto events = shell.events().size();

  clock.advance(1500ms);
  const auto cards = cycle();
  ASSERT_EQ(cards.size(), 1u);
  // A full cycle sends the list and its health to the page; the short-cut sends nothing.
  EXPECT_EQ(shell.events().size(), events + 3);

  // And that cycle is now the last full one.
  clock.advance(1499ms);
  cycle();
  EXPECT_EQ(shell.events().size(), events + 3);
}

// ---- events and order ------------------------------------------------------------

TEST_F(PollingTest, WithoutFavouritesBothEventsCarryAnEmptyListAndTheCacheIsEmptied) {
  vantorel::test::write_file(paths->cache_path, "[" "]");
  set_favorites({"  ", "@@", ""});
  EXPECT_TRUE(cycle().empty());
  EXPECT_EQ(shell.names(), (std::vector<std::string>{"channels:live-ready", "channels-updated", "channels:health"}));
  for (const auto& event : shell.events()) {
    if (event.name != "channels:health") {
      EXPECT_TRUE(event.payload.is_array() && event.payload.empty());
    }
  }
  EXPECT_EQ(shell.events().back().payload, nlohmann::ordered_json::parse(R"({"failed":0,"total":0,"listFailed":false})"));
  EXPECT_EQ(vantorel::test::read_file(paths->cache_path), "[]");
  EXPECT_TRUE(service().channel_map->read_blocking()->empty());
  EXPECT_EQ(curl.runs(), 0);
  EXPECT_FALSE(service().notifications_primed->load());
}

TEST_F(PollingTest, FewNamesAreLookedUpOnceAndEachEventIsSentOnceAtTheEnd) {
  set_favorites({"a1", "a2", "a3", "a4", "a5"});
  for (const char* name : {"a1", "a2", "a3", "a4", "a5"}) live(name);
  const auto cards = cycle();
  EXPECT_EQ(names_of(cards), (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5"}));
  ASSERT_EQ(shell.names(), (std::vector<std::string>{"channels:live-ready", "channels-updated", "channels:health"}));
  for (const auto& event : shell.events()) {
    if (event.name != "channels:health") {
      EXPECT_EQ(live_of(event.payload), std::vector<bool>(5, true));
    }
  }
}

TEST_F(PollingTest, ManyNamesShowAnEarlyListAfterTheFirstTwelve) {
  std::vector<std::string> favorites;
  for (int i = 0; i < 20; ++i) {
    favorites.push_back(fmt::format("c{:02}", i));
    live(favorites.back());
  }
  set_favorites(favorites);
  const auto cards = cycle();
  ASSERT_EQ(shell.names(), (std::vector<std::string>{"channels:live-ready", "channels-updated", "channels-updated",
                                                      "channels:health"}));
  const auto events = shell.events();
  std::vector<bool> early(20, false);
  std::fill(early.begin(), early.begin() + 12, true);  // the other eight: unknown until asked for
  EXPECT_EQ(live_of(events[0].payload), early);
  EXPECT_TRUE(events[0].payload[12].at("status_unknown").get<bool>());
  EXPECT_EQ(events[1].payload, events[0].payload);
  EXPECT_EQ(names_of(events[2].payload), favorites);
  EXPECT_EQ(live_of(events[2].payload), std::vector<bool>(20, true));
  EXPECT_EQ(names_of(cards), favorites);

  // Next cycle: the live ones from before go first; with all live there is no rest.
  shell.clear();
  clock.advance(10s);
  cycle();
  EXPECT_EQ(shell.names(), (std::vector<std::string>{"channels:live-ready", "channels-updated", "channels:health"}));
}

TEST_F(PollingTest, TwoFavouritesOfOneSlugBothGetTheLookedUpChannel) {
  set_favorites({"Abc", "abc", "@abc"});
  live("abc");
  const auto cards = cycle();
  ASSERT_EQ(names_of(cards), (std::vector<std::string>{"Abc", "abc"}));
  EXPECT_TRUE(cards[0].is_live);
  EXPECT_TRUE(cards[1].is_live);
}

TEST_F(PollingTest, FailedEmitsChangeNothing) {
  shell.fail_emits = true;
  set_favorites({"abc"});
  live("abc");
  const auto cards = cycle();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_TRUE(cards[0].is_live);
  EXPECT_EQ(config::read_channel_cache(paths->cache_path), cards);
}

// ---- failures and the outage guard -------------------------------------------------

struct OutageCase {
  int total;
  int network_errors;
  bool outage;
};

TEST_F(PollingTest, NetworkErrorsOfThreeQuartersOfTwoOrMoreChannelsAreAnOutage) {
  const std::vector<OutageCase> cases{{1, 1, false}, {2, 1, true}, {2, 0, false}, {4, 2, false},
                                      {4, 3, true},  {5, 2, false}, {5, 3, true}};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const OutageCase& c = cases[k];
    EXPECT_EQ(polling::is_outage(static_cast<std::size_t>(c.network_errors), static_cast<std::size_t>(c.total)),
              c.outage);

    TempDir case_dir;
    paths = std::make_shared<const config::ConfigPaths>(config::ConfigPaths::in_dir(case_dir.path()));
    // The last run left every channel offline with an old title.
    std::vector<ChannelCard> seeded;
    std::vector<std::string> favorites;
    for (int i = 0; i < c.total; ++i) {
      const std::string name = fmt::format("o{}_{}", k, i);  // fresh names: scripted answers stay
      favorites.push_back(name);
      ChannelCard card;
      card.channel_name = name;
      card.title = "old";
      polling::stamp_answer(card, clock.now());  // answered just before: still shown
      seeded.push_back(card);
      if (i >= c.network_errors) live(name);  // the others fail to connect
    }
    config::write_channel_cache(paths->cache_path, "cache.tmp", seeded);
    set_favorites(favorites);
    built.reset();
    CapturingSink sink;

    const auto cards = cycle();
    ASSERT_EQ(cards.size(), static_cast<std::size_t>(c.total));
    for (int i = 0; i < c.total; ++i) {
      if (i < c.network_errors) {
        EXPECT_EQ(cards[i].title, "old") << "failed channels keep their previous card";
      } else {
        EXPECT_TRUE(cards[i].is_live);
      }
    }
    const std::string line = fmt::format(fmt::runtime(kOutageLine), c.network_errors, c.total);
    bool logged = false;
    for (const auto& l : sink.lines()) {
      if (l.message == line && l.target == "vantorel_lib::services::polling") logged = true;
    }
    EXPECT_EQ(logged, c.outage) << c.total << "/" << c.network_errors;
    // An outage leaves the cache and the channel map as the last good cycle had them.
    EXPECT_EQ(config::read_channel_cache(paths->cache_path), c.outage ? seeded : cards)
        << c.total << "/" << c.network_errors;
    const auto map = *built->channel_map->read_blocking();
    EXPECT_EQ(map.at(favorites[0]).title, c.outage ? "old" : cards[0].title);
    EXPECT_EQ(shell.events_named("channels-updated").size(), 1u);
    EXPECT_EQ(shell.events().back().payload,
              nlohmann::ordered_json::parse(fmt::format(R"({{"failed":{},"total":{},"listFailed":false}})",
                                                        c.network_errors, c.total)));
    shell.clear();
  }
}

TEST_F(PollingTest, AChannelThatIsNotFoundIsOfflineAndNoNetworkError) {
  std::vector<ChannelCard> seeded(2);
  seeded[0].channel_name = "gone";
  seeded[0].is_live = true;
  seeded[1].channel_name = "fine";
  config::write_channel_cache(paths->cache_path, "cache.tmp", seeded);
  set_favorites({"gone", "fine"});
  missing("gone");
  offline("fine");
  CapturingSink sink;
  const auto cards = cycle();
  ASSERT_EQ(cards.size(), 2u);
  // Kick's answer that it does not exist is an answer: offline, timed.
  ChannelCard gone = polling::offline_card("gone", std::nullopt);
  polling::stamp_answer(gone, clock.now());
  EXPECT_EQ(cards[0], gone);
  EXPECT_TRUE(sink.lines().empty() || sink.lines().back().message.find("kesinti") == std::string::npos);
  EXPECT_EQ(config::read_channel_cache(paths->cache_path), cards);
}

// ---- how long a last answer stands ---------------------------------------------------

const std::chrono::system_clock::time_point kStart =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours{12};
constexpr const char* kStartText = "2026-12-16T12:00:00+00:00";

// The cards of the last event of `name`.
nlohmann::ordered_json last_event(const RecordingEventSink& shell, std::string_view name) {
  const auto events = shell.events_named(name);
  return events.empty() ? nlohmann::ordered_json() : events.back().payload;
}

TEST_F(PollingTest, AFailingChannelShowsItsLastCardOnlyWhileItsLastAnswerStandsThenIsUnknownUntilTheNextAnswer) {
  struct Case {
    std::uint64_t setting;
    std::chrono::seconds lifetime;  // three polling periods, at least five minutes
  };
  for (const Case c : {Case{0, 300s}, Case{60, 300s}, Case{100, 300s}, Case{101, 303s}, Case{300, 900s}}) {
    EXPECT_EQ(polling::answer_lifetime(c.setting), c.lifetime) << c.setting;
  }
  for (const Case c : {Case{15, 300s}, Case{300, 900s}}) {
    SCOPED_TRACE(c.setting);
    const std::string name = fmt::format("l{}", c.setting);
    built.reset();
    shell.clear();
    clock.set(kStart);
    {
      auto cfg = shared_config->write_blocking();
      cfg->refresh_interval_seconds = c.setting;
      cfg->favorites = {name};
    }
    live(name);
    auto cards = cycle();
    ASSERT_EQ(cards.size(), 1u);
    ASSERT_TRUE(cards[0].is_live);
    EXPECT_EQ(cards[0].checked_at, std::optional<std::string>(kStartText));

    // Kick stops answering for the channel: its last card stands for the lifetime...
    curl.clear_batch_body(url(name));
    clock.advance(c.lifetime);
    cards = cycle();
    EXPECT_TRUE(cards[0].is_live);
    EXPECT_EQ(cards[0].viewers, 7);

    // ...and no longer: nothing is claimed, not live, not offline. (A second
    // on is within the short-cut: the next cycle is made to fetch.)
    clock.advance(1s);
    run_async(polling::invalidate_last_refresh(service()));
    cards = cycle();
    EXPECT_FALSE(cards[0].is_live);
    EXPECT_TRUE(cards[0].status_unknown);
    EXPECT_EQ(cards[0].viewers, 0);
    EXPECT_EQ(cards[0].title, "");
    EXPECT_EQ(cards[0].checked_at, std::optional<std::string>(kStartText));  // still the last answer's time
    const auto sent = last_event(shell, "channels-updated");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].at("is_live").get<bool>());
    EXPECT_TRUE(sent[0].at("status_unknown").get<bool>());
    // A command's list (get_channels) says the same.
    const auto current = run_async(polling::current_channel_cards(service()));
    EXPECT_TRUE(current[0].status_unknown);
    // The cache keeps the state the channel was last known in, with the time
    // of that answer, and a start from it shows the channel unknown as well.
    const auto cached = config::read_channel_cache(paths->cache_path);
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_TRUE(cached[0].is_live);
    EXPECT_EQ(cached[0].checked_at, std::optional<std::string>(kStartText));
    const auto restarted = polling::load_startup_cache(nullptr, service().kick_api, shared_config, paths, clock);
    const auto after_start = run_async(polling::current_channel_cards(restarted));
    ASSERT_EQ(after_start.size(), 1u);
    EXPECT_TRUE(after_start[0].status_unknown);
    EXPECT_FALSE(after_start[0].is_live);

    // Back to normal with the next answer.
    offline(name);
    clock.advance(15s);
    cards = cycle();
    EXPECT_FALSE(cards[0].status_unknown);
    EXPECT_FALSE(cards[0].is_live);
    EXPECT_EQ(cards[0].checked_at, std::optional<std::string>(vantorel::core::rfc3339::format_utc(
                                       std::chrono::floor<std::chrono::seconds>(clock.now().time_since_epoch()).count())));
  }
}

TEST_F(PollingTest, AtStartACachedCardWhoseLastAnswerIsTooOldClaimsNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> checked_at;  // none: a cache written before cards carried it
    std::chrono::seconds file_age;
    bool live_at_start;
  };
  const std::vector<Case> cases{
      {"answered a minute before", "2026-12-16T11:59:00+00:00", 3600s, true},
      {"answered five minutes and a second before", "2026-12-16T11:54:59+00:00", 0s, false},
      {"an old cache written a minute before", std::nullopt, 60s, true},
      {"an old cache written an hour before", std::nullopt, 3600s, false},
      {"answered three hours ahead (the clock was set back since)", "2026-12-16T15:00:00+00:00", 0s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelCard stored;
    stored.channel_name = "abc";
    stored.is_live = true;
    stored.viewers = 50;
    stored.title = "eski yayÄ±n";
    stored.checked_at = c.checked_at;
    config::write_channel_cache(paths->cache_path, "cache.tmp", {stored});
    std::filesystem::last_write_time(paths->cache_path,
                                     std::chrono::file_clock::from_sys(kStart - c.file_age));
    set_favorites({"abc"});
    clock.set(kStart);
    built.reset();

    // The channel map keeps the state the channel was last known in (the next
    // answer is compared with it); what is shown claims nothing once it is old.
    const ChannelCard seeded = service().channel_map->read_blocking()->at("abc");
    EXPECT_TRUE(seeded.is_live);
    EXPECT_FALSE(seeded.status_unknown);
    EXPECT_EQ(seeded.viewers, 50);
    const auto current = run_async(polling::current_channel_cards(service()));
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0].is_live, c.live_at_start);
    EXPECT_EQ(current[0].status_unknown, !c.live_at_start);
  }
}

TEST_F(PollingTest, WithKickFailingFromTheFirstStartNoChannelIsCalledOffline) {
  set_favorites({"a", "b", "gone"});
  missing("gone");  // Kick answers for this one: it does not exist
  clock.set(kStart);

  // Before any cycle: nothing was learnt about any of them.
  for (const ChannelCard& card : run_async(polling::current_channel_cards(service()))) {
    EXPECT_TRUE(card.status_unknown) << card.channel_name;
  }

  const auto cards = cycle();
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0], polling::unknown_card("a", std::nullopt));
  EXPECT_EQ(cards[1], polling::unknown_card("b", std::nullopt));
  EXPECT_FALSE(cards[2].status_unknown);  // an answer: offline
  EXPECT_FALSE(cards[2].is_live);
  EXPECT_EQ(cards[2].checked_at, std::optional<std::string>(kStartText));
  const auto sent = last_event(shell, "channels-updated");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].at("status_unknown").get<bool>());
  EXPECT_FALSE(sent[2].at("status_unknown").get<bool>());

  // The page hears how far the list is current: two of three failed.
  EXPECT_EQ(last_event(shell, "channels:health"),
            nlohmann::ordered_json::parse(R"({"failed":2,"total":3,"listFailed":false})"));
  EXPECT_EQ(shell.names().back(), "channels:health");
}

std::string titled_live_body(const std::string& slug, const std::string& title, const std::string& category) {
  return fmt::format(
      R"({{"id":1,"slug":"{0}","user":{{"username":"{0}"}},)"
      R"("livestream":{{"session_title":"{1}","viewer_count":7,"categories":[{{"name":"{2}"}}]}}}})",
      slug, title, category);
}

// The titles of the alerts the page heard, in order.
std::vector<std::string> alert_titles(const RecordingEventSink& shell) {
  std::vector<std::string> titles;
  for (const auto& event : shell.events_named("desktop-notification")) {
    titles.push_back(event.payload.at("title").get<std::string>());
  }
  return titles;
}

// A favourite whose lookups fail for longer than the answer lifetime is shown
// as unknown; when Kick answers again, it is compared with the state it was
// last known in.
TEST_F(PollingTest, AChannelBackFromUnknownIsComparedWithTheStateItWasLastKnownIn) {
  struct Step {
    enum Kind { Offline, Live, Fails } kind;
    std::string title = "t";
    std::string category = "Oyun";
  };
  const Step offline_step{Step::Offline};
  const Step live_step{Step::Live};
  const Step fails{Step::Fails};
  struct Case {
    const char* name;
    std::string channel;
    bool category_alerts;
    std::string keywords;
    std::vector<Step> steps;  // the first is the baseline
    std::vector<std::string> alerts;
  };
  const std::vector<Case> cases{
      {"known offline, unknown, live: went live, once", "ka", true, "", {offline_step, fails, live_step},
       {"KA Yay\xC4\xB1nda!"}},
      {"known live, unknown, live: nothing", "kb", true, "", {live_step, fails, live_step}, {}},
      {"known live, unknown, live in another category", "kc", true, "",
       {live_step, fails, Step{Step::Live, "t", "Sohbet"}}, {"kc Kategori De\xC4\x9Fi\xC5\x9Ftirdi"}},
      {"the same with category alerts switched off", "kd", false, "",
       {live_step, fails, Step{Step::Live, "t", "Sohbet"}}, {}},
      {"known live, unknown, live with a keyword in a new title", "ke", true, "turnuva",
       {live_step, fails, Step{Step::Live, "b\xC3\xBCy\xC3\xBCk turnuva", "Oyun"}},
       {"\xF0\x9F\x8E\xAF Anahtar Kelime Yakaland\xC4\xB1: turnuva"}},
      {"unknown and live in turns: one alert", "kf", true, "",
       {offline_step, fails, live_step, fails, live_step, fails, live_step}, {"KF Yay\xC4\xB1nda!"}},
      {"known live, unknown, offline, live: went live again", "kg", true, "",
       {live_step, fails, offline_step, live_step}, {"KG Yay\xC4\xB1nda!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto cfg = shared_config->write_blocking();
      cfg->favorites = {c.channel};
      cfg->notifications_enabled = true;
      cfg->sound_notifications_enabled = false;
      cfg->notify_on_category_change = c.category_alerts;
      cfg->alert_keywords = c.keywords;
    }
    built.reset();
    shell.clear();
    clock.set(kStart);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      switch (step.kind) {
        case Step::Offline:
          offline(c.channel);
          clock.advance(15s);
          break;
        case Step::Live:
          curl.set_batch_body(url(c.channel), titled_live_body(c.channel, step.title, step.category));
          clock.advance(15s);
          break;
        case Step::Fails:
          // Longer than the answer lifetime (five minutes) without an answer.
          curl.clear_batch_body(url(c.channel));
          clock.advance(400s);
          break;
      }
      const auto shown = cycle();
      ASSERT_EQ(shown.size(), 1u);
      const auto sent = last_event(shell, "channels-updated");
      ASSERT_EQ(sent.size(), 1u);
      if (step.kind == Step::Fails) {
        EXPECT_TRUE(shown[0].status_unknown);
        EXPECT_FALSE(shown[0].is_live);
        EXPECT_TRUE(sent[0].at("status_unknown").get<bool>());
      } else {
        EXPECT_FALSE(shown[0].status_unknown);
        EXPECT_EQ(shown[0].is_live, step.kind == Step::Live);
        EXPECT_EQ(sent[0].at("is_live").get<bool>(), step.kind == Step::Live);
      }
    }
    EXPECT_EQ(alert_titles(shell), c.alerts);
  }
}

// The cache holds the state each channel was last known in: after a restart
// whose first cycle is an outage, a channel that went live meanwhile raises
// its alert when Kick answers again; one that was live before raises none.
TEST_F(PollingTest, AfterARestartAChannelBackFromUnknownIsComparedWithTheStateTheCacheKnewItIn) {
  std::vector<ChannelCard> stored(2);
  stored[0].channel_name = "a";
  stored[1].channel_name = "b";
  stored[1].is_live = true;
  stored[1].title = "live b";
  stored[1].category = "Just Chatting";
  for (ChannelCard& card : stored) card.checked_at = "2026-12-16T10:00:00+00:00";  // two hours before the start
  config::write_channel_cache(paths->cache_path, "cache.tmp", stored);
  {
    auto cfg = shared_config->write_blocking();
    cfg->favorites = {"a", "b"};
    cfg->notifications_enabled = true;
    cfg->sound_notifications_enabled = false;
  }
  clock.set(kStart);

  // At start both are shown unknown: their answers are two hours old.
  for (const ChannelCard& card : run_async(polling::current_channel_cards(service()))) {
    EXPECT_TRUE(card.status_unknown) << card.channel_name;
    EXPECT_FALSE(card.is_live) << card.channel_name;
  }
  // Kick does not answer: an outage, which only records that the baseline is set.
  const auto failing = cycle();
  EXPECT_TRUE(failing[0].status_unknown);
  EXPECT_TRUE(failing[1].status_unknown);
  EXPECT_TRUE(alert_titles(shell).empty());

  live("a");
  live("b");
  clock.advance(15s);
  const auto back = cycle();
  EXPECT_TRUE(back[0].is_live);
  EXPECT_TRUE(back[1].is_live);
  EXPECT_EQ(alert_titles(shell), std::vector<std::string>{"A Yay\xC4\xB1nda!"});
}

// A live channel record whose livestream carries the given start_time and
// created_at texts (each left out when none).
std::string started_live_body(const std::string& slug, std::optional<std::string> start_time,
                              std::optional<std::string> created_at = std::nullopt,
                              const std::string& title = "t", const std::string& category = "Oyun") {
  nlohmann::json livestream{{"session_title", title}, {"viewer_count", 7}, {"categories", {{{"name", category}}}}};
  if (start_time) livestream["start_time"] = *start_time;
  if (created_at) livestream["created_at"] = *created_at;
  const nlohmann::json record{{"id", 1}, {"slug", slug}, {"user", {{"username", slug}}}, {"livestream", livestream}};
  return record.dump();
}

// A broadcast that began after the newest one a channel was known live with
// is a going-live, with or without an unknown spell (or a night of sleep)
// between; the same broadcast whose start time reads differently, an older
// start than one seen before, or a side without a start time, is not.
TEST_F(PollingTest, ALiveChannelWithALaterBroadcastRaisesOneWentLiveAlert) {
  struct Step {
    enum Kind { Live, Offline, Fails, Asleep } kind;
    std::optional<std::string> start_time = std::nullopt;
    std::optional<std::string> created_at = std::nullopt;
    std::string title = "t";
    std::string category = "Oyun";
  };
  const std::string evening = "2026-12-15 19:00:00";  // Kick's naive UTC form
  const std::string morning = "2026-12-16 08:00:00";
  const Step live_evening{Step::Live, evening};
  const Step live_morning{Step::Live, morning};
  const Step live_hour_before{Step::Live, std::nullopt, "2026-12-16 07:00:00"};  // from created_at
  const Step fails{Step::Fails};    // longer than the answer lifetime without an answer: unknown
  const Step asleep{Step::Asleep};  // the computer sleeps the night through: no cycle at all
  struct Case {
    const char* name;
    std::string channel;
    std::vector<Step> steps;  // the first is the baseline
    std::vector<std::string> alerts;
  };
  const std::string went_live = " Yay\xC4\xB1nda!";
  const std::vector<Case> cases{
      {"live, asleep, live with a later broadcast", "na", {live_evening, asleep, live_morning}, {"NA" + went_live}},
      {"live, unknown, live with a later broadcast: once", "nb", {live_evening, fails, live_morning, live_morning},
       {"NB" + went_live}},
      {"live, then live with a later broadcast at the next cycle", "nc", {live_evening, live_morning},
       {"NC" + went_live}},
      {"live, unknown, offline, live with a later broadcast: once", "nd",
       {live_evening, fails, Step{Step::Offline}, live_morning}, {"ND" + went_live}},
      {"live, unknown, live with the same broadcast", "ne", {live_evening, fails, live_evening}, {}},
      {"the same broadcast's start in other forms", "nf",
       {live_evening, fails, Step{Step::Live, "2026-12-15T19:00:00Z"}, Step{Step::Live, "2026-12-15T22:00:00+03:00"},
        Step{Step::Live, "2026-12-15 19:00:00.000"}, Step{Step::Live, "2026-12-15T19:00:00.400+00:00"}},
       {}},
      {"the same broadcast read from created_at, seconds off", "ng",
       {live_evening, Step{Step::Live, std::nullopt, "2026-12-15 19:00:40"}, live_evening}, {}},
      {"live without a start time, unknown, live with one", "nh",
       {Step{Step::Live, std::nullopt}, fails, live_morning}, {}},
      {"live with a start time, unknown, live without one", "ni",
       {live_evening, fails, Step{Step::Live, std::nullopt}}, {}},
      {"an unreadable start time before", "nj", {Step{Step::Live, "yesterday"}, fails, live_morning}, {}},
      {"a start time earlier than the known one", "nk", {live_morning, fails, live_evening}, {}},
      // Answers that read the start from different fields, an hour apart: the
      // newest start known is the one to beat, not the last card's.
      {"back to the later start after an earlier one", "nm", {live_morning, live_evening, live_morning}, {}},
      {"a start alternating an hour apart, the earlier first: once, when the later is first seen", "nn",
       {live_hour_before, live_morning, live_hour_before, live_morning, live_hour_before, live_morning,
        live_hour_before, live_morning},
       {"NN" + went_live}},
      {"a start alternating an hour apart, the later first", "no",
       {live_morning, live_hour_before, live_morning, live_hour_before, live_morning, live_hour_before,
        live_morning, live_hour_before},
       {}},
      {"a newer broadcast after the alternation still alerts", "np",
       {live_morning, live_hour_before, live_morning, Step{Step::Live, "2026-12-16 20:00:00"}}, {"NP" + went_live}},
      // The keyword and category of the new broadcast fold into its one alert.
      {"a later broadcast with a new category and a keyword in its title", "nl",
       {live_evening, fails, Step{Step::Live, morning, std::nullopt, "turnuva finali", "Sohbet"}},
       {"NL" + went_live}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto cfg = shared_config->write_blocking();
      cfg->favorites = {c.channel};
      cfg->notifications_enabled = true;
      cfg->sound_notifications_enabled = false;
      cfg->notify_on_category_change = true;
      cfg->alert_keywords = "turnuva";
    }
    built.reset();
    shell.clear();
    clock.set(kStart);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      switch (step.kind) {
        case Step::Live:
          curl.set_batch_body(url(c.channel), started_live_body(c.channel, step.start_time, step.created_at,
                                                                step.title, step.category));
          clock.advance(15s);
          break;
        case Step::Offline:
          offline(c.channel);
          clock.advance(15s);
          break;
        case Step::Fails:
          curl.clear_batch_body(url(c.channel));
          clock.advance(400s);
          break;
        case Step::Asleep:
          clock.advance(13h);
          continue;
      }
      const auto shown = cycle();
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].is_live, step.kind == Step::Live);
    }
    EXPECT_EQ(alert_titles(shell), c.alerts);
  }
}

// The start time of the broadcast a channel was last known live with is kept
// in the cache: after a restart whose first cycle is an outage, a later
// broadcast raises its alert, the same one (in whatever form the cache wrote
// its start) raises none. The first answer after a start is the baseline,
// even when it shows a later broadcast than the cache.
TEST_F(PollingTest, AfterARestartALaterBroadcastThanTheCachedOneRaisesItsAlert) {
  const auto cached_live = [](const std::string& name, const std::string& started_at) {
    ChannelCard card;
    card.channel_name = name;
    card.is_live = true;
    card.title = "t";
    card.category = "Oyun";
    card.started_at = started_at;
    card.checked_at = "2026-12-15T23:00:00+00:00";  // the evening before the start
    return card;
  };
  const std::vector<ChannelCard> stored{cached_live("a", "2026-12-15T19:00:00+00:00"),
                                        cached_live("b", "2026-12-15 19:00:00"),
                                        cached_live("c", "2026-12-15T19:00:00+00:00")};
  {
    auto cfg = shared_config->write_blocking();
    cfg->favorites = {"a", "b", "c"};
    cfg->notifications_enabled = true;
    cfg->sound_notifications_enabled = false;
  }
  clock.set(kStart);
  const auto answer = [&](const std::string& name, const std::string& start_time) {
    curl.set_batch_body(url(name), started_live_body(name, start_time));
  };

  for (const bool outage_first : {true, false}) {
    SCOPED_TRACE(outage_first ? "the first cycle is an outage" : "the first cycle answers");
    config::write_channel_cache(paths->cache_path, "cache.tmp", stored);
    built.reset();
    shell.clear();
    for (const char* name : {"a", "b", "c"}) curl.clear_batch_body(url(name));
    clock.advance(15s);
    if (outage_first) {
      cycle();  // Kick does not answer: the baseline is set, the cached cards stay
      EXPECT_EQ(service().channel_map->read_blocking()->at("a").started_at, stored[0].started_at);
      clock.advance(15s);
    }
    answer("a", "2026-12-16 08:00:00");  // a later broadcast
    answer("b", "2026-12-15T19:00:00Z");  // the cached one, written in another form
    answer("c", "2026-12-15 19:00:00");  // the cached one
    const auto cards = cycle();
    ASSERT_EQ(cards.size(), 3u);
    for (const ChannelCard& card : cards) EXPECT_TRUE(card.is_live) << card.channel_name;
    EXPECT_EQ(alert_titles(shell),
              outage_first ? std::vector<std::string>{"A Yay\xC4\xB1nda!"} : std::vector<std::string>{});
    // Later cycles compare with what this one learnt: the same broadcasts raise nothing.
    clock.advance(15s);
    cycle();
    EXPECT_EQ(alert_titles(shell).size(), outage_first ? 1u : 0u);
  }
}

// An answer stamped while the clock ran ahead does not stand for its channel
// once the clock is set back: it counts as outlived, not as no time passed.
TEST_F(PollingTest, ACardAnsweredWhileTheClockRanAheadIsUnknownOnceTheClockIsSetBack) {
  set_favorites({"ahead"});
  clock.set(kStart + 3h);
  live("ahead");
  auto cards = cycle();
  ASSERT_TRUE(cards[0].is_live);
  EXPECT_EQ(cards[0].checked_at, std::optional<std::string>("2026-12-16T15:00:00+00:00"));

  // The clock is set back by three hours and Kick stops answering.
  clock.set(kStart);
  clock.advance(15s);
  curl.clear_batch_body(url("ahead"));
  cards = cycle();
  EXPECT_TRUE(cards[0].status_unknown);
  EXPECT_FALSE(cards[0].is_live);
  const auto sent = last_event(shell, "channels-updated");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].at("is_live").get<bool>());
  EXPECT_TRUE(sent[0].at("status_unknown").get<bool>());
  const auto current = run_async(polling::current_channel_cards(service()));
  EXPECT_TRUE(current[0].status_unknown);

  // The next answer is timed by the clock as it now reads.
  offline("ahead");
  clock.advance(15s);
  cards = cycle();
  EXPECT_FALSE(cards[0].status_unknown);
  EXPECT_FALSE(cards[0].is_live);
  EXPECT_EQ(cards[0].checked_at, std::optional<std::string>("2026-12-16T12:00:30+00:00"));
}

// ---- start-up cache and persistence -------------------------------------------------

TEST_F(PollingTest, StartupSeedsFromTheCacheOfTheSignInState) {
  std::vector<ChannelCard> stored(4);
  stored[0].channel_name = "@abc";
  stored[0].is_playing = true;
  stored[0].group_name = "g";
  stored[1].channel_name = " @ ";  // normalises to nothing
  stored[2].channel_name = "abc";
  stored[2].title = "second";
  stored[3].channel_name = "https://kick.com/def/";
  config::write_channel_cache(paths->followed_cache_path, "followed.tmp", stored);
  std::vector<ChannelCard> guest(1);
  guest[0].channel_name = "guest";
  config::write_channel_cache(paths->cache_path, "cache.tmp", guest);

  {  // blanks only: a guest
    shared_config->write_blocking()->kick_token = " \t ";
    built.reset();
    EXPECT_TRUE(service().card_list->read_blocking()->empty());
    const auto map = *service().channel_map->read_blocking();
    ASSERT_EQ(map.size(), 1u);
    EXPECT_TRUE(map.contains("guest"));
  }
  {
    shared_config->write_blocking()->kick_token = "token";
    built.reset();
    const auto list = *service().card_list->read_blocking();
    ASSERT_EQ(names_of(list), (std::vector<std::string>{"abc", "abc", "def"}));
    EXPECT_FALSE(list[0].is_playing);
    EXPECT_EQ(list[0].group_name, std::optional<std::string>("g"));
    const auto map = *service().channel_map->read_blocking();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("abc").title, "second");
    EXPECT_FALSE(service().polling_running->load());
    EXPECT_FALSE(service().notifications_primed->load());
  }
}

TEST_F(PollingTest, ALongerFollowedCacheThanOneReadOfTheListCanGiveSeedsItsFirstCardsAndSaysSo) {
  // A guest's cache is not bounded so: only the favourites' cards reach the page.
  const std::size_t most = polling::kMostStartupFollowedCards;
  std::vector<ChannelCard> stored(most + 3);
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i].channel_name = fmt::format("kanal{}", i);
  stored[1].channel_name = " @ ";  // normalises to nothing: neither taken nor counted
  config::write_channel_cache(paths->followed_cache_path, "followed.tmp", stored);
  config::write_channel_cache(paths->cache_path, "cache.tmp", stored);
  struct Case {
    const char* token;
    std::size_t list;
    std::size_t map;
    std::string line;  // the Warn line, if any
  };
  const Case cases[] = {
      {"token", most, most,
       fmt::format("Takip edilen kanal \xC3\xB6nbelle\xC4\x9Finin ilk {} kart\xC4\xB1 y\xC3\xBCklendi; devam\xC4\xB1 "
                   "okunmad\xC4\xB1",
                   most)},
      {"", 0, most + 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    shared_config->write_blocking()->kick_token = c.token;
    CapturingSink sink;
    built.reset();
    const auto list = *service().card_list->read_blocking();
    ASSERT_EQ(list.size(), c.list);
    if (!list.empty()) {
      EXPECT_EQ(list.front().channel_name, "kanal0");
      EXPECT_EQ(list.back().channel_name, fmt::format("kanal{}", most));
    }
    const auto map = *service().channel_map->read_blocking();
    EXPECT_EQ(map.size(), c.map);
    EXPECT_EQ(map.contains(fmt::format("kanal{}", most + 1)), c.line.empty());
    const auto lines = sink.lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, vantorel::core::log::Level::Warn);
      EXPECT_EQ(lines[0].target, "vantorel_lib::services::polling");
      EXPECT_EQ(lines[0].message, c.line);
    }
  }
}

TEST_F(PollingTest, AnUnusableCacheGivesEmptySeeds) {
  for (const std::string text : {"{}", "", "[{\"channel_name\":\"x\"}]"}) {
    vantorel::test::write_file(paths->cache_path, text);
    CapturingSink sink;
    built.reset();
    EXPECT_TRUE(service().channel_map->read_blocking()->empty()) << text;
    EXPECT_TRUE(sink.lines().empty()) << text;
  }
}

TEST_F(PollingTest, PersistingForAGuestMakesTheMapTheCurrentCardsWithoutAnEvent) {
  std::vector<ChannelCard> stored(2);
  stored[0].channel_name = "keep";
  stored[0].is_live = true;
  stored[1].channel_name = "removed";
  config::write_channel_cache(paths->cache_path, "cache.tmp", stored);
  {
    auto config = shared_config->write_blocking();
    config->favorites = {"keep", "new"};
    config->channel_groups = {{"keep", "G"}};
  }
  run_async(polling::persist_channel_list(service()));
  const auto map = *service().channel_map->read_blocking();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.at("keep").is_live);
  EXPECT_EQ(map.at("keep").group_name, std::optional<std::string>("G"));
  EXPECT_EQ(map.at("new"), polling::unknown_card("new", std::nullopt));  // nothing learnt about it yet
  EXPECT_EQ(names_of(config::read_channel_cache(paths->cache_path)), (std::vector<std::string>{"keep", "new"}));
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(PollingTest, PersistingForASignedInUserAppliesGroupsWritesAndSendsTheList) {
  std::vector<ChannelCard> stored(3);
  stored[0].channel_name = "a";
  stored[0].group_name = "old";
  stored[1].channel_name = "b";
  stored[2].channel_name = "c";
  stored[2].group_name = "old";
  config::write_channel_cache(paths->followed_cache_path, "followed.tmp", stored);
  {
    auto config = shared_config->write_blocking();
    config->kick_token = "t";
    config->channel_groups = {{"b", "B"}, {"c", ""}};
  }
  run_async(polling::persist_channel_list(service()));
  const auto list = *service().card_list->read_blocking();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].group_name, std::nullopt);
  EXPECT_EQ(list[1].group_name, std::optional<std::string>("B"));
  EXPECT_EQ(list[2].group_name, std::optional<std::string>(""));
  EXPECT_EQ(config::read_channel_cache(paths->followed_cache_path), list);
  ASSERT_EQ(shell.names(), (std::vector<std::string>{"channels-updated"}));
  EXPECT_EQ(names_of(shell.events()[0].payload), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace

}  // namespace polling_test
