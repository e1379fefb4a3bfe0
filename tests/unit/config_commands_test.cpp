/*
 * Runs the configuration commands as coroutines on a multi-thread runtime and compares the JSON
 * reply, the record in memory and config.json on disk. The fixture seeds memory with a customised
 * record but writes no file, so a config.json can appear only when something saves. Two tests
 * cover overlapping updates and the order of locking and saving. The last test swaps the
 * process-wide sound player for a recording one, waits for its queue to drain and then puts the
 * earlier player back.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <expected>
#include <functional>
#include <future>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/state.hpp"
#include "commands/config.hpp"
#include "core/async.hpp"
#include "services/config/app_config.hpp"
#include "services/config/config_file.hpp"
#include "services/sound/sound.hpp"
#include "support/recording_sound.hpp"
#include "support/test_support.hpp"

namespace config_commands_test {

namespace {

namespace asio = boost::asio;
namespace commands = vantorel::commands::config;
namespace sound = vantorel::services::sound;
using nlohmann::ordered_json;
using vantorel::app::AppState;
using vantorel::core::AsyncRuntime;
using vantorel::core::Result;
using vantorel::services::config::AppConfig;
using vantorel::services::config::app_config_keys;
using vantorel::services::config::ConfigPaths;
using vantorel::services::config::reset_protected_paths_for_tests;
using vantorel::services::config::save_config;
using vantorel::test::TempDir;

// The favourites, token and window position differ from the built-in defaults, so a test can tell
// an untouched record from a replaced or reset one.
AppConfig customised() {
  AppConfig config = AppConfig::defaults();
  config.favorites = {"alpha", "beta"};
  config.channel_groups = {{"alpha", "Oyun"}};
  config.volume = 42;
  config.kick_token = "token-1";
  config.window_x = -5;
  config.squad_view_slots = {"alpha", "", "", ""};
  return config;
}

class ConfigCommandsTest : public ::testing::Test {
 protected:
  ConfigCommandsTest() {
    // The call takes no argument, so it works on state outside the fixture. Clearing it here and
    // in the destructor keeps a path protected by one test from refusing saves in another.
    reset_protected_paths_for_tests();
    paths_ = std::make_shared<const ConfigPaths>(ConfigPaths::in_dir(dir_.path()));
    state_.config = std::make_shared<vantorel::core::AsyncRwLock<AppConfig>>(customised());
    state_.paths = paths_;
  }
  ~ConfigCommandsTest() override { reset_protected_paths_for_tests(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    // The coroutine runs on the runtime's threads while the test thread blocks in get(), which
    // also rethrows an exception that leaves the coroutine.
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
  }

  // The record is copied while the temporary guard still holds the read lock; the lock is gone
  // once the function returns.
  AppConfig in_memory() { return *state_.config->read_blocking(); }
  std::optional<AppConfig> on_disk() const {
    // A missing file and one that does not parse both give nullopt, so comparing with a filled
    // optional fails in either case.
    if (!std::filesystem::exists(state_.paths->config_path)) return std::nullopt;
    auto parsed = AppConfig::from_json_text(vantorel::test::read_file(state_.paths->config_path));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
  // A configuration path below a regular file: every save fails.
  void break_config_path() {
    vantorel::test::write_file(dir_ / "blocker", "x");
    // ConfigPaths is held as const, so a changed copy replaces the pointer in state_; paths_ keeps
    // the working paths.
    auto broken = std::make_shared<ConfigPaths>(*paths_);
    broken->config_path = dir_ / "blocker" / "config.json";
    state_.paths = broken;
  }

  TempDir dir_;
  AsyncRuntime runtime_{4, 4};
  std::shared_ptr<const ConfigPaths> paths_;
  AppState state_;
};

std::vector<std::string> keys_of(const ordered_json& reply) {
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so this list shows the order in which the reply's keys are
  // written out.
  for (const auto& item : reply.items()) keys.push_back(item.key());
  return keys;
}

TEST_F(ConfigCommandsTest, GetConfigAnswersTheStoredRecordInKeyOrder) {
  // Only memory was seeded, so the answer cannot have come from a file.
  const Result<ordered_json> reply = run(commands::get_config(runtime_, state_));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->dump(), customised().to_json());
  std::vector<std::string> expected_keys(app_config_keys().begin(), app_config_keys().end());
  EXPECT_EQ(keys_of(*reply), expected_keys);
  EXPECT_FALSE(on_disk().has_value()) << "reading never writes config.json";
}

// The page's argument as the argument reader turns it into a record, and what
// update_config must then store, write and answer.
TEST_F(ConfigCommandsTest, UpdateStoresWritesAndAnswersTheWholeRecord) {
  struct Case {
    const char* name;
    const char* argument;
    std::function<void(AppConfig&)> expected_change;  // applied to the missing-key defaults
  };
  // What a reader gives for {}: the built-in defaults, but no multi-view slots.
  AppConfig missing_key_defaults = AppConfig::defaults();
  missing_key_defaults.squad_view_slots.clear();
  const std::vector<Case> cases = {
      {"empty object", "{}", [](AppConfig&) {}},
      {"volume 80 and an unknown key", R"({"volume":80,"notAKey":true})", [](AppConfig& c) { c.volume = 80; }},
      {"account and lists replaced", R"({"favorites":["x"],"kick_token":"t2","squad_view_slots":["x",""]})",
       [](AppConfig& c) {
         c.favorites = {"x"};
         c.kick_token = "t2";
         c.squad_view_slots = {"x", ""};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto argument = AppConfig::from_json_value(nlohmann::json::parse(c.argument));
    ASSERT_TRUE(argument.has_value()) << argument.error();
    // Each case starts again from the missing-key defaults, not from the result of the case
    // before. After volume 80 is stored, the third case expects the default volume again, which
    // shows that an update replaces the record and does not merge into it.
    AppConfig expected = missing_key_defaults;
    c.expected_change(expected);
    // The parsed argument is checked first, so a mismatch further down comes from the command and
    // not from the reader.
    ASSERT_EQ(*argument, expected);

    const Result<ordered_json> reply = run(commands::update_config(runtime_, state_, *argument));
    ASSERT_TRUE(reply.has_value()) << reply.error().display_text();
    EXPECT_EQ(reply->dump(), expected.to_json());
    EXPECT_EQ(in_memory(), expected);
    EXPECT_EQ(on_disk(), std::optional<AppConfig>(expected));
  }
}

TEST_F(ConfigCommandsTest, EmptyObjectReplacesAccountAndGroupsAndLeavesNoSquadSlots) {
  auto argument = AppConfig::from_json_value(nlohmann::json::object());
  ASSERT_TRUE(argument.has_value());
  const Result<ordered_json> reply = run(commands::update_config(runtime_, state_, *argument));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["favorites"], ordered_json::parse(R"(["xqc","adinross","trainwreckstv","jahrein","elraenn"])"));
  EXPECT_EQ((*reply)["squad_view_slots"], ordered_json::array());
  EXPECT_EQ((*reply)["channel_groups"], ordered_json::object());
  EXPECT_EQ((*reply)["kick_token"], "");
  // The seeded record had -5 here, so null shows that a missing key clears the stored value.
  EXPECT_EQ((*reply)["window_x"], nullptr);
  EXPECT_EQ(reply->size(), vantorel::services::config::kAppConfigKeyCount);
}

TEST_F(ConfigCommandsTest, FailedSaveLeavesMemoryAsItWas) {
  break_config_path();
  // The same failing save is made directly to learn the error text on this platform; both commands
  // must pass it on unchanged. If the save succeeds after all, the marker text stops the test at
  // the next assertion.
  const std::string save_error = [&] {
    auto result = save_config(state_.paths->config_path, AppConfig::defaults());
    return result ? std::string("<saved>") : result.error().display_text();
  }();
  ASSERT_NE(save_error, "<saved>");

  AppConfig wanted = customised();
  // The wanted volume differs from the stored 42, so a command that changed memory before a failed
  // save would be noticed.
  wanted.volume = 80;
  const Result<ordered_json> updated = run(commands::update_config(runtime_, state_, wanted));
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().display_text(), save_error);
  EXPECT_EQ(in_memory(), customised());

  const Result<ordered_json> reset = run(commands::reset_config(runtime_, state_));
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().display_text(), save_error);
  EXPECT_EQ(in_memory(), customised());

  // Reading still works with the broken path because the answer comes from memory.
  const Result<ordered_json> read_back = run(commands::get_config(runtime_, state_));
  ASSERT_TRUE(read_back.has_value());
  EXPECT_EQ(read_back->dump(), customised().to_json());
}

TEST_F(ConfigCommandsTest, ResetStoresWritesAndAnswersTheBuiltInDefaults) {
  const Result<ordered_json> reply = run(commands::reset_config(runtime_, state_));
  ASSERT_TRUE(reply.has_value()) << reply.error().display_text();
  const AppConfig defaults = AppConfig::defaults();
  EXPECT_EQ(reply->dump(), defaults.to_json());
  EXPECT_EQ(in_memory(), defaults);
  EXPECT_EQ(on_disk(), std::optional<AppConfig>(defaults));
  EXPECT_TRUE(in_memory().kick_token.empty());
}

// Many replacements at once on a multi-thread runtime: whichever wins, the
// file and the memory must hold the same record.
TEST_F(ConfigCommandsTest, OverlappingReplacementsLeaveFileEqualToMemory) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::future<Result<ordered_json>>> calls;
    for (int i = 0; i < 8; ++i) {
      // One reset among seven updates makes both kinds of writer compete for the same lock and
      // file.
      if (i == 3) {
        calls.push_back(
            asio::co_spawn(runtime_.executor(), commands::reset_config(runtime_, state_), asio::use_future));
        continue;
      }
      AppConfig next = customised();
      // Tens name the call and units the round, so call 5 in round 2 stores 52. The largest value
      // is 79, which fits in a uint8_t, and no two updates of the test share a volume.
      next.volume = static_cast<std::uint8_t>(i * 10 + round);
      next.favorites = {"ch" + std::to_string(i)};
      calls.push_back(
          asio::co_spawn(runtime_.executor(), commands::update_config(runtime_, state_, next), asio::use_future));
    }
    // All calls must finish before the comparison, because file and memory are read one after the
    // other and a late writer could change them in between.
    for (auto& call : calls) ASSERT_TRUE(call.get().has_value());
    EXPECT_EQ(on_disk(), std::optional<AppConfig>(in_memory()));
  }
}

// The save happens under the configuration lock: while someone else holds the
// lock, a replacement that is already waiting for it has written nothing yet.
TEST_F(ConfigCommandsTest, ReplacementSavesOnlyOnceItHoldsTheLock) {
  AppConfig wanted = customised();
  wanted.volume = 7;
  std::future<Result<ordered_json>> call;
  {
    // This guard keeps the update from getting the write lock. The inner block must end before
    // call.get(), or the test would wait for an update that is itself waiting for this guard.
    auto reader = state_.config->read_blocking();
    call = asio::co_spawn(runtime_.executor(), commands::update_config(runtime_, state_, wanted), asio::use_future);
    // A queued writer makes try_read fail: wait until the update is queued.
    while (auto probe = state_.config->try_read()) {
      // The probe is given up before yielding, so that it does not stand in the update's way as a
      // further reader.
      probe->reset();
      std::this_thread::yield();
    }
    EXPECT_FALSE(std::filesystem::exists(state_.paths->config_path));
    EXPECT_EQ(reader->volume, 42);
  }
  ASSERT_TRUE(call.get().has_value());
  EXPECT_EQ(on_disk(), std::optional<AppConfig>(wanted));
  EXPECT_EQ(in_memory(), wanted);
}

// ---- play_test_sound -------------------------------------------------------------

using vantorel::test::PlayedSounds;
using vantorel::test::RecordingBackend;

TEST_F(ConfigCommandsTest, PlayTestSoundQueuesTheRequestedSoundAndAnswersNull) {
  // The recorder compares bytes and nothing is played, so the content need not be a valid sound
  // file.
  const std::string own_sound = "RIFF-own-sound-bytes";
  vantorel::test::write_file(dir_ / "own.wav", own_sound);
  // The configured file is never used: the page names the file to try.
  vantorel::test::write_file(dir_ / "configured.wav", "configured");
  // The write guard is a temporary that ends with this statement, so the lock is free when the
  // command runs.
  state_.config->write_blocking()->custom_sound_path = (dir_ / "configured.wav").string();

  const std::vector<std::uint8_t> own_bytes(own_sound.begin(), own_sound.end());
  struct Case {
    const char* name;
    std::optional<std::string> path;
    bool is_alert;
    std::vector<std::uint8_t> expected;
  };
  // A missing file falls back to the chime chosen by is_alert. An existing file wins over the
  // flag: the last case passes true and still expects the file's own bytes.
  const std::vector<Case> cases = {
      {"no arguments: went-live chime", std::nullopt, false, sound::chime_wav(false)},
      {"isAlert: alert chime", std::nullopt, true, sound::chime_wav(true)},
      {"missing file: chime", (dir_ / "absent.wav").string(), false, sound::chime_wav(false)},
      {"existing file: its bytes", (dir_ / "own.wav").string(), true, own_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayedSounds sounds;
    auto player = std::make_unique<sound::AlertSoundPlayer>(std::make_unique<RecordingBackend>(sounds));
    // Ownership moves into the global slot two lines down, so this pointer is what remains for
    // waiting on the player.
    sound::AlertSoundPlayer* raw = player.get();
    auto previous = sound::replace_alert_sound_player(std::move(player));

    const Result<ordered_json> reply = run(commands::play_test_sound(state_, c.path, c.is_alert));
    // The command only queues the sound. Without this wait, the recorded list could still be empty
    // when it is checked.
    raw->wait_idle();
    // Putting the earlier player back returns ours, which is then destroyed at the end of the
    // round. It is declared after sounds and so goes first, while the list its backend records
    // into still exists.
    auto ours = sound::replace_alert_sound_player(std::move(previous));

    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->is_null());
    std::lock_guard lock(sounds.mutex);
    ASSERT_EQ(sounds.played.size(), 1u);
    EXPECT_EQ(sounds.played[0], c.expected);
  }
}

}  // namespace

}  // namespace config_commands_test
