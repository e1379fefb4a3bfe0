/*
 * Tests the page's slot commands against a player manager that has no real player behind it. Three
 * tables first check the pure helpers for slot names, rectangles and volume. The fixture then
 * gives a slot a worker made of a bare command channel and an "ended" flag, so a command called on
 * the test's own thread leaves its message in the channel, where `drain` reads it back. What a
 * command remembers is read from the manager's slot entries, and what it does to a window from the
 * fake surfaces. An entry must exist before `slots.at` is used on it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "commands/player.hpp"
#include "services/mpv_player/slot_layout.hpp"
#include "support/fake_surfaces.hpp"
#include "support/settle.hpp"

namespace vantorel::commands::player::mpv_slot_commands_test {
namespace {

namespace mpv = services::mpv_player;
using mpv::SlotRect;

// NaN compares false with any number, so a plain minimum/maximum clamp does not reliably catch it.
// The tests pass it next to the infinities to show that non-finite input has its own rule.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The ends at which a rectangle's 32-bit fields saturate: 1e12 lies far above 2147483647 and must
// stop there instead of wrapping.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// An absent id, an empty one and one of blanks alone all select "main". Tabs and newlines count as
// blanks too: "\t mini\n" becomes "mini".
TEST(SlotIdOrMain, BlankMeansMainAndSpacesAreTrimmed) {
  struct Case {
    std::optional<std::string> in;
    const char* out;
  };
  const Case cases[] = {{std::nullopt, "main"}, {"", "main"},     {"   ", "main"},
                        {" squad-0 ", "squad-0"}, {"\t mini\n", "mini"}, {"main", "main"}};
  for (const Case& c : cases) EXPECT_EQ(mpv::slot_id_or_main(c.in), c.out) << c.in.value_or("<none>");
}

// Values are multiplied by the scale before rounding: 10.3 at 1.5 is 15.45, hence 15. Halves go
// away from zero on both sides, so 10.5 gives 11 and -4.5 gives -5.
TEST(DeviceRect, ScalesRoundsHalfAwayAndSaturates) {
  struct Case {
    double x, y, w, h, scale;
    SlotRect out;
  };
  // Position and size have different lower limits: x and y may go negative, down to kMin, while a
  // negative width or height becomes 0, as with -20 and -1e12. NaN in a field gives 0, but NaN as
  // the scale means factor 1. A tiny positive scale is still applied: 1e6 times 1e-9 is 0.001,
  // which rounds to 0.
  const Case cases[] = {
      {10.3, 0, 100, 50, 1.5, {15, 0, 150, 75}},
      {10.5, -10.5, 10, 10, 1.0, {11, -11, 10, 10}},
      {-4.5, 0, 1, 1, 1.0, {-5, 0, 1, 1}},
      {0, 0, -20, 30, 1.0, {0, 0, 0, 30}},
      {7, 8, 9, 10, 0.0, {7, 8, 9, 10}},      // 0: factor 1
      {7, 8, 9, 10, -2.0, {7, 8, 9, 10}},     // negative: factor 1
      {7, 8, 9, 10, kNaN, {7, 8, 9, 10}},     // NaN: factor 1
      {7, 8, 9, 10, kInf, {7, 8, 9, 10}},     // infinite: factor 1
      {1e6, 1e6, 1e6, 1e6, 1e-9, {0, 0, 0, 0}},  // tiny factors count
      {1e12, -1e12, 1e12, -1e12, 1.0, {kMax, kMin, kMax, 0}},
      {kNaN, kNaN, kNaN, kNaN, 1.0, {0, 0, 0, 0}},
      {kInf, -kInf, kInf, 5, 1.0, {kMax, kMin, kMax, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device_rect(c.x, c.y, c.w, c.h, c.scale), c.out) << c.x << "," << c.y << "," << c.w << "," << c.h
                                                                 << " @" << c.scale;
  }
}

// Negative infinity gives 100, not the 0 that clamping alone would produce, so the finite check
// has to come before the clamp.
TEST(ClampVolume, ClampsAndNonFiniteIsFull) {
  const std::pair<double, double> cases[] = {{150, 100}, {-5, 0}, {42.5, 42.5}, {kNaN, 100}, {kInf, 100}, {-kInf, 100}};
  for (auto [in, out] : cases) EXPECT_EQ(clamp_volume(in), out) << in;
}

// A slot with a running "thread": the test keeps the receiving side and
// reads what arrived.
class SlotCommandsTest : public ::testing::Test {
 protected:
  // The manager is built with the id of the test's thread, the same thread that later calls the
  // commands.
  SlotCommandsTest() : manager_(std::this_thread::get_id()) { EXPECT_TRUE(mpv::attach_main_window(manager_, &surfaces_)); }

  // `slot_window` comes first because `slots.at` throws for an id without an entry. The channel is
  // shared between the worker and the caller, so the test can still read it after a stop has taken
  // the worker out of its slot. On an existing entry the remembered volume and mute stay as they
  // were.
  std::shared_ptr<mpv::SlotCommandChannel> running_slot(const std::string& id) {
    EXPECT_TRUE(manager_.slot_window(id));
    auto channel = mpv::make_slot_command_channel();
    mpv::SlotWorker worker;
    worker.commands = channel;
    worker.ended = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(manager_.slots_mutex);
    manager_.slots.at(id).worker = std::move(worker);
    return channel;
  }
  // Sets the flag alone: the worker stays in its slot and the channel stays usable. The slot must
  // have a worker, since the optional is dereferenced unchecked.
  void end_thread(const std::string& id) { manager_.slots.at(id).worker->ended->store(true); }
  // Takes what is queued at this moment, in order, and does not wait. A message another thread
  // sends later needs a further call.
  static std::vector<mpv::SlotCommand> drain(mpv::SlotCommandChannel& channel) {
    std::vector<mpv::SlotCommand> out;
    while (auto c = channel.try_pop()) out.push_back(std::move(*c));
    return out;
  }

  // Declared before the manager, which holds a pointer to it, so that it is destroyed after the
  // manager.
  test::FakeSurfaces surfaces_;
  mpv::MpvPlayerManager manager_;
};

// The padded id must reach the slot "squad-0". A relative seek keeps its sign (-30 goes back),
// while a distance behind live has a floor of 0, so -3 is sent as 0 and 12.5 unchanged.
TEST_F(SlotCommandsTest, SimpleCommandsQueueTheirMessageAndAnswerNull) {
  auto channel = running_slot("squad-0");
  const std::optional<std::string> id = " squad-0 ";
  EXPECT_EQ(*mpv_set_pause(manager_, true, id), nullptr);
  EXPECT_EQ(*mpv_seek_live(manager_, id), nullptr);
  EXPECT_EQ(*mpv_seek_relative(manager_, -30, id), nullptr);
  EXPECT_EQ(*mpv_seek_behind_live(manager_, -3, id), nullptr);
  EXPECT_EQ(*mpv_seek_behind_live(manager_, 12.5, id), nullptr);
  auto got = drain(*channel);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(std::get<mpv::slot_command::SetPause>(got[0]).paused);
  EXPECT_TRUE(std::holds_alternative<mpv::slot_command::SeekLive>(got[1]));
  EXPECT_EQ(std::get<mpv::slot_command::SeekRelative>(got[2]).delta_secs, -30);
  EXPECT_EQ(std::get<mpv::slot_command::SeekBehindLive>(got[3]).behind_secs, 0);
  EXPECT_EQ(std::get<mpv::slot_command::SeekBehindLive>(got[4]).behind_secs, 12.5);
}

// No slot exists here, and a missing slot alone would answer null without error. Getting the error
// therefore proves that the number is checked before the slot is looked up.
TEST_F(SlotCommandsTest, SeekChecksFailBeforeAnyLookup) {
  for (double bad : {kNaN, kInf, -kInf}) {
    auto rel = mpv_seek_relative(manager_, bad, "nowhere");
    ASSERT_FALSE(rel);
    EXPECT_EQ(rel.error().display_text(), "Geçersiz işlem veya parametre: Geçersiz sarma süresi");
    auto behind = mpv_seek_behind_live(manager_, bad, std::nullopt);
    ASSERT_FALSE(behind);
    EXPECT_EQ(behind.error().display_text(), "Geçersiz işlem veya parametre: Geçersiz canlı farkı");
  }
}

TEST_F(SlotCommandsTest, MissingSlotsAndEndedThreadsAreNoError) {
  EXPECT_EQ(*mpv_set_pause(manager_, true, "ghost"), nullptr);
  EXPECT_EQ(*mpv_seek_live(manager_, "ghost"), nullptr);
  EXPECT_EQ(*mpv_set_mute(manager_, true, "ghost"), nullptr);
  EXPECT_EQ(*mpv_set_volume(manager_, 20, "ghost"), nullptr);
  EXPECT_TRUE(manager_.slots.empty());  // nothing created, nothing remembered

  // The channel could still take a message, so an empty one shows that the ended flag is what
  // holds the command back.
  auto channel = running_slot("main");
  end_thread("main");
  EXPECT_EQ(*mpv_set_pause(manager_, true, std::nullopt), nullptr);
  EXPECT_TRUE(drain(*channel).empty());
}

TEST_F(SlotCommandsTest, VolumeAndMuteAreRememberedWithoutAThread) {
  ASSERT_TRUE(manager_.slot_window("main"));  // an entry, no worker
  EXPECT_EQ(*mpv_set_volume(manager_, 150, std::nullopt), nullptr);
  EXPECT_EQ(manager_.slots.at("main").volume, 100);
  // The empty id here and the blank one below both address "main", the entry made above.
  EXPECT_EQ(*mpv_set_volume(manager_, -5, ""), nullptr);
  EXPECT_EQ(manager_.slots.at("main").volume, 0);
  EXPECT_EQ(*mpv_set_mute(manager_, true, " "), nullptr);
  EXPECT_TRUE(manager_.slots.at("main").muted);

  // With a running thread the clamped value is both remembered and sent.
  auto channel = running_slot("main");
  // The remembered volume is 0 at this point, so 100 shows that NaN replaced it. The volume and
  // mute set before the worker existed are not in its channel, which leaves exactly one message.
  EXPECT_EQ(*mpv_set_volume(manager_, kNaN, std::nullopt), nullptr);
  EXPECT_EQ(manager_.slots.at("main").volume, 100);
  auto got = drain(*channel);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<mpv::slot_command::SetVolume>(got[0]).volume, 100);
}

TEST_F(SlotCommandsTest, UpdateLiveUrlSendsTheNormalFormAndRefusesWhatTheGuardRefuses) {
  auto channel = running_slot("main");
  // The normal form has scheme and host in lower case and "/" for the missing path, which is the
  // text the player receives.
  EXPECT_EQ(*mpv_update_live_url(manager_, "HTTPS://Example.COM", std::nullopt), nullptr);
  struct Bad {
    const char* url;
    const char* text;
  };
  const Bad bad[] = {
      {"ftp://example.com/a", "Geçersiz işlem veya parametre: Akış adresi yalnızca HTTP/HTTPS olabilir"},
      {"not a url", "Geçersiz işlem veya parametre: Akış adresi geçersiz bir URL"},
      {"http://127.0.0.1/live.m3u8", "Geçersiz işlem veya parametre: Yerel veya özel ağ adreslerine akış isteği yapılamaz"},
      {"http://localhost/x", "Geçersiz işlem veya parametre: Yerel adreslere akış isteği yapılamaz"},
  };
  for (const Bad& b : bad) {
    auto refused = mpv_update_live_url(manager_, b.url, std::nullopt);
    ASSERT_FALSE(refused) << b.url;
    EXPECT_EQ(refused.error().display_text(), b.text);
  }
  auto got = drain(*channel);
  ASSERT_EQ(got.size(), 1u);  // the refused ones sent nothing
  EXPECT_EQ(std::get<mpv::slot_command::UpdateLiveUrl>(got[0]).url, "https://example.com/");
}

TEST_F(SlotCommandsTest, BoundsForANewSlotCreateItsHiddenSurfaceAndShowingPlacesIt) {
  // Scaling by 1.5 turns 10.3, 20 and 400 into 15, 30 and 600; the height -3 becomes 0. The slot
  // has no entry before this call.
  EXPECT_EQ(*mpv_set_bounds(manager_, 10.3, 20, 400, -3, 1.5, "mini", true), nullptr);
  // The handle is copied once and used for all later checks, so these also show that the slot
  // keeps the same surface.
  const auto host = manager_.slots.at("mini").host;
  EXPECT_EQ(manager_.slots.at("mini").bounds, (SlotRect{15, 30, 600, 0}));
  EXPECT_TRUE(manager_.slots.at("mini").above_parent);
  EXPECT_FALSE(surfaces_.states.at(host).visible);

  EXPECT_EQ(*mpv_set_bounds(manager_, 10, 20, 400, 300, 1.0, "mini", std::nullopt), nullptr);
  EXPECT_TRUE(manager_.slots.at("mini").above_parent);  // absent keeps the flag
  EXPECT_FALSE(surfaces_.states.at(host).visible);
  // The surface takes its new rectangle while still hidden.
  EXPECT_EQ(surfaces_.states.at(host).rect, (SlotRect{10, 20, 400, 300}));

  // With no stacking flag given, showing uses the one remembered from the first bounds call.
  EXPECT_EQ(*mpv_set_visible(manager_, true, "mini", std::nullopt), nullptr);
  EXPECT_TRUE(surfaces_.states.at(host).visible);
  EXPECT_TRUE(surfaces_.states.at(host).above);
  EXPECT_FALSE(manager_.slots.at("mini").worker.has_value());  // showing starts no thread
}

TEST_F(SlotCommandsTest, StopStopsAndEndsTheThreadAndHidesStopAllReachesEveryLiveSlot) {
  auto main = running_slot("main");
  auto other = running_slot("squad-0");
  ASSERT_TRUE(mpv_set_bounds(manager_, 0, 0, 100, 100, 1, std::nullopt, std::nullopt));
  ASSERT_TRUE(mpv_set_visible(manager_, true, std::nullopt, true));
  EXPECT_EQ(*mpv_stop(manager_, std::nullopt), nullptr);
  EXPECT_FALSE(surfaces_.states.at(manager_.slots.at("main").host).visible);
  EXPECT_FALSE(manager_.slots.at("main").above_parent);
  EXPECT_FALSE(manager_.slots.at("main").worker.has_value());
  // The stop goes out at once; the end follows once the stop is done (or
  // its time is up), from the thread that waits for it off the main thread.
  const auto stopped_then_ended = [](mpv::SlotCommandChannel& channel) {
    // Kept outside the polling lambda because the two messages may arrive in different drains. The
    // outcome of the wait can be ignored: after a timeout fewer than two are here and the size
    // check fails.
    std::vector<mpv::SlotCommand> got;
    (void)vantorel::test::settle([&] {
      for (auto& c : drain(channel)) got.push_back(std::move(c));
      return got.size() >= 2;
    });
    return got.size() == 2 && std::holds_alternative<mpv::slot_command::Stop>(got[0]) &&
           std::holds_alternative<mpv::slot_command::Shutdown>(got[1]);
  };
  EXPECT_TRUE(stopped_then_ended(*main));

  EXPECT_EQ(*mpv_stop(manager_, "ghost"), nullptr);
  // The ghost slot stopped just before is no error, and "main", now without a worker, must not
  // keep this call from reaching "squad-0".
  EXPECT_EQ(*mpv_stop_all(manager_), nullptr);
  EXPECT_TRUE(drain(*main).empty());  // it left its slot with the first stop
  EXPECT_TRUE(stopped_then_ended(*other));
  EXPECT_FALSE(manager_.slots.at("squad-0").worker.has_value());
}

TEST_F(SlotCommandsTest, SurfaceErrorsReachThePage) {
  // Makes creation of the surface fail, which the first bounds call for a slot depends on. The
  // error is searched for its fixed part, not compared whole.
  surfaces_.fail_create = true;
  auto failed = mpv_set_bounds(manager_, 0, 0, 10, 10, 1, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display_text().find("Video alt penceresi oluşturulamadı"), std::string::npos);
  // Hiding a slot that does not exist creates nothing and needs no surface.
  EXPECT_EQ(*mpv_set_visible(manager_, false, std::nullopt, std::nullopt), nullptr);
}

}  // namespace
}  // namespace vantorel::commands::player::mpv_slot_commands_test
