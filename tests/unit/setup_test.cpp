/*
 * Checks program start: recognising a development build from the executable's path, and
 * build_app_state coping with leftovers of earlier runs. The start tests point the data and
 * temporary folders at directories of their own, lay out files with chosen modes and ages, run
 * build_app_state once under a time limit, then inspect the disk and the returned state. Ages
 * count back from the fake clock's kStartTime, so files must be dated explicitly after they are
 * made.
 */
#include "app/setup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "core/clock.hpp"
#include "services/config/config_file.hpp"
#include "support/test_support.hpp"

namespace setup_test {

using vantorel::app::is_development_build;

TEST(Setup, DevelopmentBuildsAreRecognisedByADebugFolderInAnyCase) {
  struct Case {
    const char* path;
    bool development;
  };
  // A whole folder name has to match, so debugger does not count, and the last path fails because
  // its final part is the program, not a folder. Backslashes separate folders as well, although
  // std::filesystem does not split at them on this platform.
  const Case cases[] = {
      {"/home/u/src/vantorel/build/Debug/vantorel", true},
      {"/home/u/DEBUG/x/vantorel", true},
      {"C:\\src\\target\\debug\\vantorel", true},
      {"/usr/bin/vantorel", false},
      {"/opt/debugger/vantorel", false},
      {"/home/u/debug", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_development_build(std::filesystem::path(c.path)), c.development) << c.path;
  // An executable path that could not be found counts as no development build.
  EXPECT_FALSE(is_development_build(vantorel::core::fail(vantorel::core::AppError::general("no path"))));
}

namespace {

namespace fs = std::filesystem;

// 2025-01-31 23:59:59 UTC
const auto kStartTime = std::chrono::system_clock::time_point(std::chrono::seconds(1738367999));

void set_changed_time(const fs::path& path, std::chrono::system_clock::time_point when) {
  const auto changed = std::chrono::system_clock::to_time_t(when);
  const struct timespec times[2] = {{changed, 0}, {changed, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

TEST(Setup, StartCopesWithBadFilesTightensModesAndClearsStaleBatchFolders) {
  vantorel::test::TempDir data;
  vantorel::test::TempDir tmp;
  vantorel::test::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
  vantorel::test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  // The set-aside config is named after the time of the start, so clock and zone are both fixed to
  // make the name predictable.
  vantorel::test::ScopedTimeZone tz("UTC");
  vantorel::core::FakeClock clock(kStartTime);

  const fs::path dir = data / "Vantorel";
  fs::create_directories(dir);
  // config.json a FIFO (its open would wait for a writer), the guest cache a
  // link to a device without end, the other cache and an old log too open.
  ASSERT_EQ(::mkfifo((dir / "config.json").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir / "cache.json");
  vantorel::test::write_file(dir / "followed_cache.json", "[]");
  vantorel::test::write_file(dir / "app.log.old", "old lines\n");
  for (const char* name : {"followed_cache.json", "app.log.old"}) ASSERT_EQ(::chmod((dir / name).c_str(), 0644), 0);

  for (const char* name : {"vntr_batch_1_1_stale0", "vntr_batch_1_2_fresh0", "kept_batch_1_1_other0"}) {
    fs::create_directory(tmp / name);
  }
  // The first and third are equally old, so the name prefix decides between them; the second has
  // the prefix but is five seconds old. By the real clock it would be far older, so its survival
  // also shows that ages are taken from the injected clock.
  set_changed_time(tmp / "vntr_batch_1_1_stale0", kStartTime - std::chrono::minutes(5));
  set_changed_time(tmp / "vntr_batch_1_2_fresh0", kStartTime - std::chrono::seconds(5));
  set_changed_time(tmp / "kept_batch_1_1_other0", kStartTime - std::chrono::minutes(5));

  // Starts as a failure, so the assertion below cannot pass unless the callback has stored a
  // result.
  vantorel::core::Result<std::shared_ptr<vantorel::app::AppState>> state =
      vantorel::core::fail(vantorel::core::AppError::general("not run"));
  vantorel::test::run_with_time_limit(std::chrono::seconds(30), "build_app_state",
                                      [&] { state = vantorel::app::build_app_state(nullptr, clock); });
  ASSERT_TRUE(state.has_value()) << state.error().display_text();

  EXPECT_EQ(*(*state)->config->read_blocking(), vantorel::services::config::AppConfig::defaults());
  // The FIFO itself is renamed, not read or copied; symlink_status looks at its type without
  // opening it, which could block.
  EXPECT_EQ(fs::symlink_status(dir / "config.corrupted.20250131_235959.json").type(), fs::file_type::fifo);
  EXPECT_TRUE((*state)->polling->channel_map->read_blocking()->empty());
  EXPECT_EQ(fs::read_symlink(dir / "cache.json"), "/dev/zero");  // left for the next write to replace

  EXPECT_EQ(vantorel::test::file_mode(dir), 0700u);
  EXPECT_EQ(vantorel::test::file_mode(dir / "followed_cache.json"), 0600u);
  EXPECT_EQ(vantorel::test::file_mode(dir / "app.log.old"), 0600u);

  EXPECT_FALSE(fs::exists(tmp / "vntr_batch_1_1_stale0"));
  EXPECT_TRUE(fs::exists(tmp / "vntr_batch_1_2_fresh0"));
  EXPECT_TRUE(fs::exists(tmp / "kept_batch_1_1_other0"));
}

TEST(Setup, StartRemovesTheDownloadFoldersOfUpdatesCutShort) {
  vantorel::test::TempDir data;
  vantorel::test::TempDir tmp;
  vantorel::test::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
  vantorel::test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  vantorel::core::FakeClock clock(kStartTime);
  // One left by a program killed mid-download, and a folder of someone else's
  // that merely looks alike from outside.
  for (const char* name : {"vantorel-update-stale0", "vantorel-update-theirs"}) {
    fs::create_directory(tmp / name);
    vantorel::test::write_file(tmp / name / "package.tar.gz", "gz");
    set_changed_time(tmp / name / "package.tar.gz", kStartTime - std::chrono::minutes(5));
  }
  vantorel::test::write_file(tmp / "vantorel-update-theirs" / "README", "not a download");
  set_changed_time(tmp / "vantorel-update-theirs" / "README", kStartTime - std::chrono::minutes(5));
  // Dated last: adding a file to a folder renews the folder's own modification time, which would
  // undo an earlier setting.
  for (const char* name : {"vantorel-update-stale0", "vantorel-update-theirs"}) {
    set_changed_time(tmp / name, kStartTime - std::chrono::minutes(5));
  }

  vantorel::core::Result<std::shared_ptr<vantorel::app::AppState>> state =
      vantorel::core::fail(vantorel::core::AppError::general("not run"));
  vantorel::test::run_with_time_limit(std::chrono::seconds(30), "build_app_state",
                                      [&] { state = vantorel::app::build_app_state(nullptr, clock); });
  ASSERT_TRUE(state.has_value()) << state.error().display_text();

  EXPECT_FALSE(fs::exists(tmp / "vantorel-update-stale0"));
  // README is the sole difference in content between the two folders. One unexpected entry keeps
  // the whole folder, package included.
  EXPECT_EQ(vantorel::test::read_file(tmp / "vantorel-update-theirs" / "README"), "not a download");
  EXPECT_TRUE(fs::exists(tmp / "vantorel-update-theirs" / "package.tar.gz"));
}

}  // namespace setup_test
