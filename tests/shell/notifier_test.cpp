// The alert step of polling with the real desktop notifier: its notifications
// reach a notification server on a private bus, one per channel and step with
// the texts the page hears, each channel's next replacing its last; without a bus or a
// server the step goes on and the log says so once.

#include "platform/gtk/notifier.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/manifest.hpp"
#include "services/polling/alerts.hpp"
#include "support/channel_cards.hpp"
#include "support/notification_server.hpp"
#include "support/recording_sink.hpp"
#include "support/run_async.hpp"
#include "support/test_support.hpp"

namespace notifier_test {

namespace {

namespace polling = vantorel::services::polling;
using vantorel::core::log::Level;
using vantorel::platform::gtk::Notifier;
using vantorel::services::config::ChannelCard;
using vantorel::test::card;
using vantorel::test::NotificationServer;
using vantorel::test::NotifyCall;
using vantorel::test::PrivateBus;
using vantorel::test::RecordingEventSink;
using vantorel::test::ScopedEnv;

// The polling record with the page's events recorded and the program's own notifier.
struct Rig {
  Rig() : notifier(std::make_shared<Notifier>(vantorel::app::notification_setup())) {
    service.app_handle = &page;
    service.notifier = notifier;
    service.notifications_primed->store(true);
    settings.sound_notifications_enabled = false;
  }
  // One alert step from the `before` cards to the `now` cards.
  void cycle(const std::vector<ChannelCard>& before, std::vector<ChannelCard> now) {
    polling::ChannelMap previous;
    for (const auto& c : before) previous[c.channel_name] = c;
    vantorel::test::run_async(polling::check_alerts(service, std::move(previous), std::move(now), settings, false));
  }
  std::vector<RecordingEventSink::Event> page_notifications() const { return page.events_named("desktop-notification"); }

  RecordingEventSink page;
  std::shared_ptr<Notifier> notifier;
  polling::PollingService service;
  polling::AlertSettings settings;
};

std::uint32_t png_dimension(const std::string& png, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(png.at(at + i));
  return value;
}

}  // namespace

TEST(Notifier, EachChannelsAlertsOfAStepAreOneNotificationAndItsNextReplacesItsLast) {
  PrivateBus bus;
  NotificationServer server(bus.address());
  ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address());
  Rig rig;
  rig.settings.alert_keywords = "turnuva";

  // a and b go live; then a changes its category and gets a keyword in its
  // title (two alerts of one channel in one step); then, with notifications
  // switched off, b changes its category.
  const std::vector<ChannelCard> live = {card("kanal_a", true, "ilk", "Oyun"), card("kanal_b", true, "x", "Sohbet")};
  rig.cycle({card("kanal_a", false), card("kanal_b", false)}, live);
  const std::vector<ChannelCard> changed = {card("kanal_a", true, "Büyük Turnuva & Ödül", "Sohbet"), live[1]};
  rig.cycle(live, changed);
  rig.settings.notifications_enabled = false;
  rig.cycle(changed, {changed[0], card("kanal_b", true, "x", "Müzik")});
  rig.notifier->wait_idle();

  const auto events = rig.page_notifications();
  const std::vector<NotifyCall> calls = server.calls();
  ASSERT_EQ(events.size(), 4u);
  // a's two alerts of one step are one notification that says both.
  ASSERT_EQ(calls.size(), 3u);
  const auto text = [&](std::size_t i, const char* member) { return events[i].payload.at(member).get<std::string>(); };
  EXPECT_EQ(calls[2].summary, text(2, "title"));
  EXPECT_EQ(calls[2].body, text(2, "body") + "\n" + text(3, "title") + "\n" + text(3, "body"));
  const std::string favicon = vantorel::app::find_asset("/favicon.png").value().body;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    if (i < 2) {
      EXPECT_EQ(calls[i].summary, text(i, "title"));
      EXPECT_EQ(calls[i].body, text(i, "body"));
    }
    EXPECT_EQ(calls[i].app_name, "Vantorel");
    // The program's picture (the windows' favicon) goes with each notification.
    ASSERT_TRUE(calls[i].image.has_value());
    const auto& image = *calls[i].image;
    EXPECT_EQ(static_cast<std::uint32_t>(image.width), png_dimension(favicon, 16));
    EXPECT_EQ(static_cast<std::uint32_t>(image.height), png_dimension(favicon, 20));
    EXPECT_EQ(image.bytes, static_cast<std::size_t>(image.rowstride * (image.height - 1) +
                                                    image.width * image.channels * image.bits_per_sample / 8));
  }
  EXPECT_EQ(calls[0].summary, "KANAL_A Yayında!");
  EXPECT_EQ(calls[1].summary, "KANAL_B Yayında!");
  EXPECT_EQ(calls[2].summary, "kanal_a Kategori Değiştirdi");
  EXPECT_TRUE(calls[2].body.ends_with("\nkanal_a: Büyük Turnuva & Ödül")) << calls[2].body;
  // Each channel's first notification is new; a's next one replaces the one it showed last.
  EXPECT_EQ(calls[0].replaces_id, 0u);
  EXPECT_EQ(calls[1].replaces_id, 0u);
  EXPECT_NE(calls[0].id, calls[1].id);
  EXPECT_EQ(calls[2].replaces_id, calls[0].id);
}

TEST(Notifier, AServerThatReadsMarkupGetsTheBodyAsText) {
  PrivateBus bus;
  NotificationServer server(bus.address(), {"body", "body-markup"});
  ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address());
  Rig rig;
  rig.cycle({card("kanal_a", false)}, {card("kanal_a", true, "Soru & Cevap <b>canlı</b>", "Sohbet")});
  rig.notifier->wait_idle();

  ASSERT_EQ(rig.page_notifications().size(), 1u);
  EXPECT_EQ(rig.page_notifications()[0].payload.at("body"), "Sohbet: Soru & Cevap <b>canlı</b>");
  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "Sohbet: Soru &amp; Cevap &lt;b&gt;canlı&lt;/b&gt;");
}

// The notification server is replaced while the program runs: the first one
// quits and another starts, or another one takes the name over. The new one
// reads markup and has given its first id to another program's notification.
// The channel's next notification asks the new server's capabilities (its
// body goes as text), replaces nothing of the other program's, and the one
// after it replaces its own again.
TEST(Notifier, AServerThatTakesTheNameIsAskedAnewAndGetsNoIdOfTheOldOne) {
  for (const bool take_over : {false, true}) {
    SCOPED_TRACE(take_over ? "another server takes the name" : "the server quits and another starts");
    PrivateBus bus;
    ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address());
    auto first = std::make_unique<NotificationServer>(bus.address(), std::vector<std::string>{"body"});
    Rig rig;
    const ChannelCard live = card("kanal_a", true, "Soru & Cevap", "Sohbet");
    rig.cycle({card("kanal_a", false)}, {live});
    rig.notifier->wait_idle();
    ASSERT_EQ(first->calls().size(), 1u);
    EXPECT_EQ(first->calls()[0].body, "Sohbet: Soru & Cevap");

    if (!take_over) first.reset();
    NotificationServer second(bus.address(), {"body", "body-markup"}, take_over);
    Notifier other_program(vantorel::app::notification_setup());
    other_program.show("x", "Başka program", "selam");
    other_program.wait_idle();

    const ChannelCard moved = card("kanal_a", true, "Soru & Cevap", "Müzik & Sohbet");
    rig.cycle({live}, {moved});
    rig.cycle({moved}, {card("kanal_a", true, "Soru & Cevap", "Oyun")});
    rig.notifier->wait_idle();

    const std::vector<NotifyCall> calls = second.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].summary, "Başka program");
    EXPECT_EQ(calls[1].summary, "kanal_a Kategori Değiştirdi");
    EXPECT_EQ(calls[1].body, "Yeni Kategori: Müzik &amp; Sohbet");
    EXPECT_EQ(calls[1].replaces_id, 0u);
    EXPECT_NE(calls[1].id, calls[0].id);
    EXPECT_EQ(calls[2].replaces_id, calls[1].id);
    if (first) {
      EXPECT_EQ(first->calls().size(), 1u);
    }
  }
}

TEST(Notifier, WithoutABusOrAServerTheStepGoesOnAndTheLogSaysSoOnce) {
  vantorel::test::TempDir dir;
  PrivateBus bus;  // with no notification server on it
  struct Case {
    const char* name;
    std::string address;
  };
  for (const Case& c : {Case{"no session bus", "unix:path=" + (dir / "no-bus").string()},
                        Case{"no notification server", bus.address()}}) {
    SCOPED_TRACE(c.name);
    vantorel::test::CapturingSink log;
    ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", c.address);
    Rig rig;
    rig.cycle({card("kanal_a", false), card("kanal_b", false)},
              {card("kanal_a", true, "t", "Oyun"), card("kanal_b", true, "t", "Oyun")});
    rig.cycle({card("kanal_a", true, "t", "Oyun")}, {card("kanal_a", true, "t", "Sohbet")});
    rig.notifier->wait_idle();

    // The step raised its three alerts to the page and kept the map.
    EXPECT_EQ(rig.page_notifications().size(), 3u);
    EXPECT_EQ(rig.service.channel_map->write_blocking()->at("kanal_a").category, "Sohbet");
    std::vector<std::string> warnings;
    std::size_t infos = 0;
    for (const auto& line : log.lines()) {
      if (line.level == Level::Warn) warnings.push_back(line.target + " " + line.message);
      if (line.level == Level::Info) ++infos;
    }
    EXPECT_EQ(infos, 3u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("vantorel_lib Masaüstü bildirimi gösterilemedi")) << warnings[0];
  }
}

}  // namespace notifier_test
