/*
 * Checks the alert step of the channel polling: which alerts a change between the previous and the
 * current cards raises, and what each one leaves behind. The fixture puts recording doubles where
 * the service would reach the page, the desktop and the loudspeaker, and captures the log. A
 * typical test primes the service, hands run() the previous and new cards, then reads the records
 * and the channel map. Priming comes first, since an unprimed step stores a baseline and raises
 * nothing. Two plain tests beside the fixture cover the event's JSON text and the splitting of the
 * keyword list.
 */
#include "services/polling/alerts.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "services/polling/cards.hpp"
#include "services/sound/sound.hpp"
#include "support/channel_cards.hpp"
#include "support/run_async.hpp"
#include "support/recording_sound.hpp"
#include "support/test_support.hpp"

namespace alerts_test {

namespace {

namespace polling = vantorel::services::polling;
namespace sound = vantorel::services::sound;
using vantorel::core::log::Level;
using vantorel::services::config::ChannelCard;
using vantorel::test::card;
using polling::AlertSettings;
using polling::ChannelMap;

constexpr std::string_view kTarget = "vantorel_lib::services::polling";

// "İ" (U+0130) and the combining dot above (U+0307) that its lower case keeps.
const std::string kCapitalDottedI = "\xC4\xB0";
const std::string kCombiningDot = "\xCC\x87";

struct Emitted {
  std::string event;
  std::string payload;
  bool map_locked = false;  // whether the channel map was locked while emitting
};

// Stands in for the page: keeps each event as JSON text and notes whether the channel map was
// locked at that moment. It probes the map of the service it is built with, so that has to be the
// service under test.
class RecordingSink final : public vantorel::core::EventSink {
 public:
  explicit RecordingSink(polling::PollingService& service) : service_(service) {}
  vantorel::core::Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // The guard from try_write is a temporary and is dropped at the end of this line, so the probe
    // leaves the map unlocked if it found it so. Getting no guard means that the map is held, here
    // by the alert step.
    const bool locked = !service_.channel_map->try_write().has_value();
    emitted.push_back({std::string(event), payload.dump(), locked});
    // Comes after the recording, so a test can count the attempts even when each one fails.
    if (fail) return std::unexpected(vantorel::core::AppError::general("emit failed"));
    return {};
  }
  std::vector<Emitted> emitted;
  bool fail = false;

 private:
  polling::PollingService& service_;
};

// The desktop notifications the step shows: tag, title and body of each.
class RecordingNotifier final : public vantorel::core::DesktopNotifier {
 public:
  void show(std::string_view tag, std::string_view title, std::string_view body) override {
    shown.push_back({std::string(tag), std::string(title), std::string(body)});
  }
  std::vector<std::array<std::string, 3>> shown;
};

using vantorel::test::PlayedSounds;
using vantorel::test::RecordingBackend;

// One raised alert as the fixture observes it.
struct Alert {
  std::string log;
  std::string title;
  std::string body;
  bool is_alert;
};

// The fixture's clock reads this instant; answers are timed against it.
const std::chrono::system_clock::time_point kNow =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours{12};

// A card Kick answered for at `checked_at` (RFC 3339).
ChannelCard answered(ChannelCard c, const char* checked_at) {
  c.checked_at = checked_at;
  return c;
}

// A card shown as unknown: nothing of its state is left.
ChannelCard unknown(ChannelCard c) {
  polling::forget_state(c);
  return c;
}

// The text an emitted payload must equal, with body before title. Nothing is escaped here, so
// titles and bodies with quotes, backslashes or line breaks don't fit; a test of those has to
// spell the JSON out.
std::string payload_text(const std::string& title, const std::string& body) {
  return fmt::format(R"({{"body":"{}","title":"{}"}})", body, title);
}

class AlertsTest : public ::testing::Test {
 protected:
  // The sound player is process-wide, so the one in place is kept and handed back by the
  // destructor. player_ has to be taken before the move, which leaves the local pointer null;
  // run() waits on it.
  AlertsTest() {
    auto player = std::make_unique<sound::AlertSoundPlayer>(std::make_unique<RecordingBackend>(sounds_), 64);
    player_ = player.get();
    previous_player_ = sound::replace_alert_sound_player(std::move(player));
    service_.app_handle = &shell_;
    service_.notifier = notifier_;
    service_.clock = &clock_;
  }
  // This body runs before the members are destroyed, so sounds_ is still there while the recording
  // player is being replaced.
  ~AlertsTest() override { sound::replace_alert_sound_player(std::move(previous_player_)); }

  // Drives one alert step to its end. `previous` holds the cards to compare with; it comes from
  // the caller and need not match the service's own map, which takes the new cards unless `outage`
  // is set.
  void run(ChannelMap previous, std::vector<ChannelCard> cards, const AlertSettings& settings, bool outage = false) {
    vantorel::test::run_async(polling::check_alerts(service_, std::move(previous), std::move(cards), settings, outage));
    // Without this wait the checks could look at the played sounds before the step's last one has
    // been recorded.
    player_->wait_idle();
  }

  // The sounds played so far: true for the alert chime, false for the went-live chime.
  std::vector<bool> chimes() {
    // The two built-in chimes are told apart by their bytes. A sound that is neither fails the
    // expectation and is still entered as false, so a test with its own sound file has to read
    // sounds_.played itself.
    static const auto alert = sound::chime_wav(true);
    static const auto live = sound::chime_wav(false);
    std::vector<bool> kinds;
    std::lock_guard lock(sounds_.mutex);
    for (const auto& wav : sounds_.played) {
      EXPECT_TRUE(wav == alert || wav == live);
      kinds.push_back(wav == alert);
    }
    return kinds;
  }
  std::vector<std::string> payloads() const {
    std::vector<std::string> texts;
    for (const auto& e : shell_.emitted) {
      EXPECT_EQ(e.event, "desktop-notification");
      texts.push_back(e.payload);
    }
    return texts;
  }
  // Checks level and target of each line on the way, so a captured message from another part of
  // the process fails the test too.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> messages;
    for (const auto& line : sink_->lines()) {
      EXPECT_EQ(line.level, Level::Info);
      EXPECT_EQ(line.target, kTarget);
      messages.push_back(line.message);
    }
    return messages;
  }
  ChannelMap map_contents() { return *service_.channel_map->write_blocking(); }
  // Skips the baseline: an unprimed step stores the cards and raises nothing, so a test that
  // expects alerts from its first step calls this before run().
  void prime() { service_.notifications_primed->store(true); }
  // Empties what the doubles recorded, for tests that run several cases on one fixture. The
  // channel map and the primed flag keep their values. The old sink goes before the new one is
  // made, because its destructor sets the process-wide sink to null and would switch off a
  // successor that was already installed.
  void forget_observations() {
    sink_.reset();
    sink_.emplace();
    shell_.emitted.clear();
    notifier_->shown.clear();
    std::lock_guard lock(sounds_.mutex);
    sounds_.played.clear();
  }

  vantorel::core::FakeClock clock_{kNow};
  // Built in place, since a sink holds a mutex and is registered by its address, and so can't be
  // moved in.
  std::optional<vantorel::test::CapturingSink> sink_{std::in_place};
  PlayedSounds sounds_;
  sound::AlertSoundPlayer* player_ = nullptr;
  std::unique_ptr<sound::AlertSoundPlayer> previous_player_;
  polling::PollingService service_;
  RecordingSink shell_{service_};
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
};

// ---- the rules ---------------------------------------------------------------------

struct RuleCase {
  const char* name;
  ChannelCard before;
  ChannelCard now;
  bool notify_on_category_change;
  std::string keywords;
  std::vector<Alert> expected;
};

// The kind of alert depends on the two live flags. Offline to live gives the went-live alert
// alone, even if category and title changed as well. Live to live may give a category alert, for
// which the old category must not be empty, and then a keyword alert, for which the title must
// have changed. Going from "eski"/"Oyun" offline to "büyük turnuva"/"Sohbet" live with the keyword
// "turnuva" gives one alert with the body "Sohbet: büyük turnuva"; had the channel been live
// before, it would give two.
TEST_F(AlertsTest, RulesRaiseExactlyTheExpectedAlerts) {
  const std::vector<RuleCase> cases = {
      {"went live: upper-cased name (root locale) in the title, category then title in the body",
       card("istanbul_çağrı", false), card("istanbul_çağrı", true, "Merhaba", "Sohbet"), true, "",
       {{"Kanal canlı yayına başladı: istanbul_çağrı", "ISTANBUL_ÇAĞRI Yayında!", "Sohbet: Merhaba", false}}},
      {"went live without a category: the title alone, no separator", card("abc", false, "eski", "Oyun"),
       card("abc", true, "Yeni yayın", ""), true, "",
       {{"Kanal canlı yayına başladı: abc", "ABC Yayında!", "Yeni yayın", false}}},
      {"went live without a title: the category alone", card("abc", false), card("abc", true, "", "Sohbet"), true, "",
       {{"Kanal canlı yayına başladı: abc", "ABC Yayında!", "Sohbet", false}}},
      {"went live with neither: an empty body, not \":\"", card("abc", false), card("abc", true, "", ""), true, "",
       {{"Kanal canlı yayına başladı: abc", "ABC Yayında!", "", false}}},
      {"went live with a keyword and a new category: only the went-live alert", card("abc", false, "eski", "Oyun"),
       card("abc", true, "büyük turnuva", "Sohbet"), true, "turnuva",
       {{"Kanal canlı yayına başladı: abc", "ABC Yayında!", "Sohbet: büyük turnuva", false}}},
      {"still live, nothing changed", card("abc", true, "t", "Oyun"), card("abc", true, "t", "Oyun"), true, "t", {}},
      {"went offline", card("abc", true, "t", "Oyun"), card("abc", false, "turnuva", "Sohbet"), true, "turnuva", {}},
      {"offline twice", card("abc", false, "t", "Oyun"), card("abc", false, "turnuva", "Sohbet"), true, "turnuva", {}},
      {"category change: name unchanged in the title", card("AbC", true, "t", "Oyun"), card("AbC", true, "t", "Sohbet"),
       true, "", {{"Kanal kategori değiştirdi: AbC -> Sohbet", "AbC Kategori Değiştirdi", "Yeni Kategori: Sohbet", true}}},
      {"category change switched off", card("abc", true, "t", "Oyun"), card("abc", true, "t", "Sohbet"), false, "", {}},
      {"category compared case-sensitively", card("abc", true, "t", "oyun"), card("abc", true, "t", "Oyun"), true, "",
       {{"Kanal kategori değiştirdi: abc -> Oyun", "abc Kategori Değiştirdi", "Yeni Kategori: Oyun", true}}},
      {"previous category empty", card("abc", true, "t", ""), card("abc", true, "t", "Sohbet"), true, "", {}},
      {"new category empty", card("abc", true, "t", "Oyun"), card("abc", true, "t", ""), true, "",
       {{"Kanal kategori değiştirdi: abc -> ", "abc Kategori Değiştirdi", "Yeni Kategori: ", true}}},
      {"category change and keyword hit: category first", card("abc", true, "eski", "Oyun"),
       card("abc", true, "Büyük TURNUVA", "Sohbet"), true, "turnuva",
       {{"Kanal kategori değiştirdi: abc -> Sohbet", "abc Kategori Değiştirdi", "Yeni Kategori: Sohbet", true},
        {"Anahtar kelime yakalandı: kanal=abc, kelime=turnuva", "🎯 Anahtar Kelime Yakalandı: turnuva",
         "abc: Büyük TURNUVA", true}}},
      {"same title, keyword only in the new category", card("abc", true, "aynı", "Oyun"),
       card("abc", true, "aynı", "Turnuva"), false, "turnuva", {}},
      {"new title, keyword found in the category", card("abc", true, "eski", "Oyun"),
       card("abc", true, "yeni", "Turnuva Finali"), false, "turnuva",
       {{"Anahtar kelime yakalandı: kanal=abc, kelime=turnuva", "🎯 Anahtar Kelime Yakalandı: turnuva", "abc: yeni",
         true}}},
      {"new title without any keyword", card("abc", true, "eski", "Oyun"), card("abc", true, "yeni", "Oyun"), true,
       "turnuva, maç", {}},
      {"new title, no keywords", card("abc", true, "eski", "Oyun"), card("abc", true, "turnuva", "Oyun"), true, " , ",
       {}},
      {"first keyword of the list wins, not the first in the title", card("abc", true, "eski", "Oyun"),
       card("abc", true, "turnuva ve maç", "Oyun"), true, "yok, Maç, turnuva",
       {{"Anahtar kelime yakalandı: kanal=abc, kelime=maç", "🎯 Anahtar Kelime Yakalandı: maç", "abc: turnuva ve maç",
         true}}},
      {"title emptied, keyword in the category: the channel alone in the body", card("abc", true, "eski", "Turnuva"),
       card("abc", true, "", "Turnuva"), false, "turnuva",
       {{"Anahtar kelime yakalandı: kanal=abc, kelime=turnuva", "🎯 Anahtar Kelime Yakalandı: turnuva", "abc", true}}},
      {"an earlier keyword in the category beats a later one in the title", card("abc", true, "eski", "Oyun"),
       card("abc", true, "bkey burada", "akey"), false, "akey,bkey",
       {{"Anahtar kelime yakalandı: kanal=abc, kelime=akey", "🎯 Anahtar Kelime Yakalandı: akey", "abc: bkey burada",
         true}}},
      {"capital I lower-cases to a small dotted i", card("abc", true, "eski", "Oyun"),
       card("abc", true, "ISTANBUL derbisi", "Oyun"), true, "istanbul",
       {{"Anahtar kelime yakalandı: kanal=abc, kelime=istanbul", "🎯 Anahtar Kelime Yakalandı: istanbul",
         "abc: ISTANBUL derbisi", true}}},
      {"capital dotted İ keeps its dot and misses a keyword with a small i", card("abc", true, "eski", "Oyun"),
       card("abc", true, kCapitalDottedI + "STANBUL derbisi", "Oyun"), true, "istanbul", {}},
      {"keyword written with İ matches the same word written with İ", card("abc", true, "eski", "Oyun"),
       card("abc", true, kCapitalDottedI + "STANBUL derbisi", "Oyun"), true, kCapitalDottedI + "stanbul",
       {{"Anahtar kelime yakalandı: kanal=abc, kelime=i" + kCombiningDot + "stanbul",
         "🎯 Anahtar Kelime Yakalandı: i" + kCombiningDot + "stanbul", "abc: " + kCapitalDottedI + "STANBUL derbisi",
         true}}},
      // A card without a known state (never answered for, or stored as
      // unknown) gives nothing to compare with, before or after.
      {"live after an unknown card", unknown(answered(card("abc", true), "2026-12-16T11:00:00+00:00")),
       answered(card("abc", true, "t", "Oyun"), "2026-12-16T12:00:00+00:00"), true, "", {}},
      {"from an unknown card to a changed category and title", unknown(card("abc", true, "eski", "Oyun")),
       answered(card("abc", true, "turnuva", "Sohbet"), "2026-12-16T12:00:00+00:00"), true, "turnuva", {}},
      {"to unknown", answered(card("abc", false), "2026-12-16T11:59:00+00:00"),
       unknown(answered(card("abc", false), "2026-12-16T11:59:00+00:00")), true, "", {}},
      // A channel is compared with the state it was last known in, however
      // old (its lookups failed meanwhile and it was shown as unknown).
      {"went live, last known offline an hour before", answered(card("abc", false), "2026-12-16T11:00:00+00:00"),
       answered(card("abc", true, "t", "Oyun"), "2026-12-16T12:00:00+00:00"), true, "",
       {{"Kanal canlı yayına başladı: abc", "ABC Yayında!", "Oyun: t", false}}},
      {"still live, last known live an hour before", answered(card("abc", true, "t", "Oyun"), "2026-12-16T11:00:00+00:00"),
       answered(card("abc", true, "t", "Oyun"), "2026-12-16T12:00:00+00:00"), true, "", {}},
      {"new category and keyword, last known live an hour before",
       answered(card("abc", true, "eski", "Oyun"), "2026-12-16T11:00:00+00:00"),
       answered(card("abc", true, "turnuva", "Sohbet"), "2026-12-16T12:00:00+00:00"), true, "turnuva",
       {{"Kanal kategori değiştirdi: abc -> Sohbet", "abc Kategori Değiştirdi", "Yeni Kategori: Sohbet", true},
        {"Anahtar kelime yakalandı: kanal=abc, kelime=turnuva", "🎯 Anahtar Kelime Yakalandı: turnuva",
         "abc: turnuva", true}}},
      {"category change after a recent answer", answered(card("abc", true, "t", "Oyun"), "2026-12-16T11:59:45+00:00"),
       answered(card("abc", true, "t", "Sohbet"), "2026-12-16T12:00:00+00:00"), true, "",
       {{"Kanal kategori değiştirdi: abc -> Sohbet", "abc Kategori Değiştirdi", "Yeni Kategori: Sohbet", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_observations();
    prime();
    AlertSettings settings;
    settings.notify_on_category_change = c.notify_on_category_change;
    settings.alert_keywords = c.keywords;
    // The card from before goes in as the argument and not into the service's map, which from the
    // second case on still holds the last case's card.
    run(ChannelMap{{c.before.channel_name, c.before}}, {c.now}, settings);

    std::vector<std::string> logs, texts;
    std::vector<std::array<std::string, 3>> shown;
    std::vector<bool> kinds;
    for (const auto& a : c.expected) {
      logs.push_back(a.log);
      texts.push_back(payload_text(a.title, a.body));
      shown.push_back({c.now.channel_name, a.title, a.body});
      kinds.push_back(a.is_alert);
    }
    EXPECT_EQ(log_messages(), logs);
    EXPECT_EQ(payloads(), texts);
    // The desktop shows the same texts, tagged with the channel; two alerts
    // of one step are one notification (their texts: the test below).
    if (shown.size() < 2) {
      EXPECT_EQ(notifier_->shown, shown);
    } else {
      EXPECT_EQ(notifier_->shown.size(), 1u);
    }
    // One chime for each alert: a category change with a keyword hit gives two, though the desktop
    // shows one notification.
    EXPECT_EQ(chimes(), kinds);
    // The new card is stored whether or not the step raised anything, or the next step would
    // compare with a stale one.
    EXPECT_EQ(map_contents(), (ChannelMap{{c.now.channel_name, c.now}}));
  }
}

// A category change and a keyword of one channel in one step: the page hears
// two alerts, the desktop shows one notification that says both (shown one
// after the other under the channel's tag, the second would replace the
// first at once). Another channel of the same step has its own.
TEST_F(AlertsTest, TwoAlertsOfOneChannelInOneStepAreOneDesktopNotificationThatSaysBoth) {
  prime();
  AlertSettings settings;
  settings.alert_keywords = "turnuva";
  run(ChannelMap{{"abc", card("abc", true, "eski", "Oyun")}, {"xyz", card("xyz", false)}},
      {card("abc", true, "Büyük turnuva", "Sohbet"), card("xyz", true, "selam", "Müzik")}, settings);

  EXPECT_EQ(payloads(), (std::vector<std::string>{
                            payload_text("abc Kategori Değiştirdi", "Yeni Kategori: Sohbet"),
                            payload_text("🎯 Anahtar Kelime Yakalandı: turnuva", "abc: Büyük turnuva"),
                            payload_text("XYZ Yayında!", "Müzik: selam"),
                        }));
  // The merged notification keeps the first alert's title. Its body is the first alert's body,
  // then the second's title and body, each on a line of its own.
  EXPECT_EQ(notifier_->shown,
            (std::vector<std::array<std::string, 3>>{
                {"abc", "abc Kategori Değiştirdi",
                 "Yeni Kategori: Sohbet\n🎯 Anahtar Kelime Yakalandı: turnuva\nabc: Büyük turnuva"},
                {"xyz", "XYZ Yayında!", "Müzik: selam"},
            }));
  EXPECT_EQ(chimes(), (std::vector<bool>{true, true, false}));
}

// ---- settings, sound path and the event text ----------------------------------------

TEST_F(AlertsTest, SettingsDecideEventAndSoundButTheLogLineAlwaysAppears) {
  struct Case {
    bool notifications;
    bool sound;
  };
  // One round for each combination shows that the two switches are independent: with notifications
  // off and sound on, the chime still plays.
  for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
    SCOPED_TRACE(fmt::format("notifications={} sound={}", c.notifications, c.sound));
    forget_observations();
    prime();
    AlertSettings settings;
    settings.notifications_enabled = c.notifications;
    settings.sound_notifications_enabled = c.sound;
    run({{"abc", card("abc", false)}}, {card("abc", true, "t", "k")}, settings);
    EXPECT_EQ(log_messages(), std::vector<std::string>{"Kanal canlı yayına başladı: abc"});
    EXPECT_EQ(shell_.emitted.size(), c.notifications ? 1u : 0u);
    EXPECT_EQ(notifier_->shown.size(), c.notifications ? 1u : 0u);
    EXPECT_EQ(chimes().size(), c.sound ? 1u : 0u);
  }
}

TEST_F(AlertsTest, CustomSoundPathIsPassedOn) {
  vantorel::test::TempDir dir;
  // The length is given because the literal holds NUL bytes: 4 + 4 + 4 = 12, where a plain C
  // string would end after RIFF. The added text makes the file recognisable when its bytes come
  // back from the player.
  const std::string own = std::string("RIFF\0\0\0\0WAVE", 12) + "own";
  vantorel::test::write_file(dir / "own.wav", own);
  prime();
  AlertSettings settings;
  settings.custom_sound_path = (dir / "own.wav").string();
  run({{"abc", card("abc", false)}}, {card("abc", true, "t", "k")}, settings);
  std::lock_guard lock(sounds_.mutex);
  ASSERT_EQ(sounds_.played.size(), 1u);
  EXPECT_EQ(std::string(sounds_.played[0].begin(), sounds_.played[0].end()), own);
}

TEST_F(AlertsTest, FiveChannelsGoLiveAtOnceGiveFiveEventsAndSoundsInListOrder) {
  prime();
  ChannelMap previous;
  std::vector<ChannelCard> cards;
  // The names are out of alphabetical order: a step that went through them sorted instead of in
  // list order would announce A first and fail the check.
  for (const char* name : {"e", "b", "d", "a", "c"}) {
    previous[name] = card(name, false);
    cards.push_back(card(name, true, "t", "k"));
  }
  run(previous, cards, AlertSettings{});
  EXPECT_EQ(payloads(), (std::vector<std::string>{payload_text("E Yayında!", "k: t"), payload_text("B Yayında!", "k: t"),
                                                  payload_text("D Yayında!", "k: t"), payload_text("A Yayında!", "k: t"),
                                                  payload_text("C Yayında!", "k: t")}));
  EXPECT_EQ(chimes(), std::vector<bool>(5, false));
}

// One went-live and one category alert, both refused by the page. A failed emit is no reason for
// the step to stop: the second alert is still tried, both chimes play and the map takes the new
// cards.
TEST_F(AlertsTest, FailedEmitsDoNotStopTheOtherAlertsOrTheMapUpdate) {
  prime();
  shell_.fail = true;
  run({{"a", card("a", false)}, {"b", card("b", true, "x", "Oyun")}},
      {card("a", true, "t", "k"), card("b", true, "x", "Sohbet")}, AlertSettings{});
  EXPECT_EQ(shell_.emitted.size(), 2u);
  EXPECT_EQ(chimes(), (std::vector<bool>{false, true}));
  EXPECT_EQ(map_contents().at("b").category, "Sohbet");
}

// The step still holds the map while it calls the sink, and has released it by the time run()
// returns. A sink must therefore not wait for that map inside emit: the lock it waits for is held
// by the step that called it.
TEST_F(AlertsTest, ChannelMapStaysLockedWhileAlertsAreEmitted) {
  prime();
  run({{"a", card("a", false)}}, {card("a", true, "t", "k")}, AlertSettings{});
  ASSERT_EQ(shell_.emitted.size(), 1u);
  EXPECT_TRUE(shell_.emitted[0].map_locked);
  EXPECT_TRUE(service_.channel_map->try_write().has_value());
}

TEST(EmitDesktopNotificationTest, PayloadIsAnObjectWithBodyBeforeTitle) {
  polling::PollingService service;
  RecordingSink shell(service);
  ASSERT_TRUE(polling::emit_desktop_notification(&shell, "Ba\u015fl\u0131k \"x\"", "G\u00f6vde").has_value());
  ASSERT_EQ(shell.emitted.size(), 1u);
  EXPECT_EQ(shell.emitted[0].event, "desktop-notification");
  EXPECT_EQ(shell.emitted[0].payload, "{\"body\":\"G\xC3\xB6vde\",\"title\":\"Ba\xC5\x9Fl\xC4\xB1k \\\"x\\\"\"}");

  // A sink's error is handed to the caller, and a null sink gives an error too instead of being
  // dereferenced.
  shell.fail = true;
  EXPECT_FALSE(polling::emit_desktop_notification(&shell, "t", "b").has_value());
  EXPECT_FALSE(polling::emit_desktop_notification(nullptr, "t", "b").has_value());
}

// ---- baseline, outage and the map ---------------------------------------------------

TEST_F(AlertsTest, FirstCallOnlyRecordsTheBaseline) {
  // Nothing is primed here. With priming, these cards would raise three alerts: a goes live, b
  // changes category and has the keyword in its new title.
  const ChannelMap cache = {{"a", card("a", false)}, {"b", card("b", true, "t", "Oyun")}};
  *service_.channel_map->write_blocking() = cache;
  const std::vector<ChannelCard> cards = {card("a", true, "t", "k"), card("b", true, "yeni", "Sohbet")};
  AlertSettings settings;
  settings.alert_keywords = "yeni";

  run(cache, cards, settings);
  EXPECT_TRUE(service_.notifications_primed->load());
  EXPECT_TRUE(shell_.emitted.empty());
  EXPECT_TRUE(chimes().empty());
  EXPECT_TRUE(log_messages().empty());
  EXPECT_EQ(map_contents(), (ChannelMap{{"a", cards[0]}, {"b", cards[1]}}));

  // Sign-out clears the flag: the next call is a baseline again.
  service_.notifications_primed->store(false);
  // This change would raise a went-live alert if the flag were set; the call sets it again for the
  // checks below.
  run({{"a", card("a", false)}}, {card("a", true)}, settings);
  EXPECT_TRUE(shell_.emitted.empty());

  // Primed, but the previous cards are empty: nothing to compare.
  run({}, {card("a", true)}, settings);
  EXPECT_TRUE(shell_.emitted.empty());

  // A channel missing from the previous cards raises nothing in its first cycle.
  run({{"a", card("a", false)}}, {card("a", true), card("new", true)}, settings);
  EXPECT_EQ(payloads(), std::vector<std::string>{payload_text("A Yayında!", "")});
}

// In an outage the cards aren't taken as news: the step raises nothing and keeps the map, so a
// change seen meanwhile is reported late rather than lost. Here a is offline in the map and live
// in the outage's cards; its alert comes with the next normal step, which finds the same change.
TEST_F(AlertsTest, OutageRaisesNothingLeavesTheMapAndStillPrimes) {
  const ChannelMap cache = {{"a", card("a", false)}, {"gone", card("gone", true)}};
  *service_.channel_map->write_blocking() = cache;

  run(cache, {card("a", true, "t", "k")}, AlertSettings{}, /*outage=*/true);
  // The flag is set even so; without it the next normal step would be a baseline and would swallow
  // a's alert.
  EXPECT_TRUE(service_.notifications_primed->load());
  EXPECT_TRUE(shell_.emitted.empty());
  EXPECT_TRUE(chimes().empty());
  EXPECT_TRUE(log_messages().empty());
  EXPECT_EQ(map_contents(), cache);

  // The next normal cycle compares against the cards from before the outage.
  run(map_contents(), {card("a", true, "t", "k")}, AlertSettings{});
  EXPECT_EQ(payloads(), std::vector<std::string>{payload_text("A Yayında!", "k: t")});
  EXPECT_EQ(map_contents(), (ChannelMap{{"a", card("a", true, "t", "k")}}));

  // An outage when already primed: still nothing.
  run(map_contents(), {card("a", false)}, AlertSettings{}, /*outage=*/true);
  // The offline card is ignored, so a still counts as live, and a later live card compared with
  // this map wouldn't raise a second went-live alert.
  EXPECT_EQ(map_contents(), (ChannelMap{{"a", card("a", true, "t", "k")}}));
}

TEST_F(AlertsTest, MapHoldsExactlyTheCardsWithTheLaterDuplicateWinning) {
  prime();
  *service_.channel_map->write_blocking() = {{"old", card("old", true)}, {"a", card("a", false)}};
  const auto first = card("a", true, "first", "k");
  const auto second = card("a", false, "second", "k");
  run({}, {first, card("b", false), second}, AlertSettings{});
  // The map is rebuilt from the list, not merged into: old goes, and for a the later, offline card
  // replaces the live one.
  EXPECT_EQ(map_contents(), (ChannelMap{{"a", second}, {"b", card("b", false)}}));

  // An empty list is taken at its word and empties the map; an outage has to be passed as such to
  // keep it.
  run({}, {}, AlertSettings{});
  EXPECT_TRUE(map_contents().empty());
  EXPECT_TRUE(shell_.emitted.empty());
}

// ---- keyword list ---------------------------------------------------------------------

TEST(ParseAlertKeywordsTest, SplitsTrimsLowerCasesAndKeepsOrderAndDuplicates) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // Empty parts vanish and quotes have no meaning, so a quoted a,b gives two keywords. Trimming
  // goes beyond ASCII: the bytes before oyun are an ideographic space (U+3000) and those after it
  // a no-break space (U+00A0), while the plain space inside "büyük maç" stays. Each İ becomes two
  // characters, i and the combining dot, which is also how a title's İ is lower-cased, so the two
  // can match.
  const std::vector<Case> cases = {
      {"", {}},
      {" , ,,\t,\n, ", {}},
      {"TURNUVA,  maç ,turnuva", {"turnuva", "maç", "turnuva"}},
      {"a,,b,", {"a", "b"}},
      {"\xE3\x80\x80oyun\xC2\xA0,b\xC3\xBCy\xC3\xBCk ma\xC3\xA7", {"oyun", "b\xC3\xBCy\xC3\xBCk ma\xC3\xA7"}},
      {"IRMAK," + kCapitalDottedI + "ZM" + kCapitalDottedI + "R", {"irmak", "i" + kCombiningDot + "zmi" + kCombiningDot + "r"}},
      {"\"a,b\"", {"\"a", "b\""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(polling::parse_alert_keywords(c.text), c.expected) << c.text;
  }
}

}  // namespace

}  // namespace alerts_test
