/*
 * Tests how config.json is loaded, saved, migrated and repaired in a temporary data folder, with a
 * fake clock and captured log lines. A readable file is loaded and left as it is, and a missing
 * one is created from the defaults. An unusable one is moved to a time-stamped backup name while
 * the program goes on with defaults; if that move fails, later saves to the path are refused.
 * Tests that write files by hand mostly call config_dir() first, because it creates the private
 * folder. The last tests cover file modes and obstacles standing at the program's own file names.
 */
#include "services/config/config_file.hpp"

#include "services/config/channel_card.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "support/test_support.hpp"

namespace config_file_test {

using namespace vantorel::services::config;
using vantorel::core::FakeClock;
using vantorel::core::log::Level;
using vantorel::test::CapturingSink;
using vantorel::test::file_mode;
using vantorel::test::read_file;
using vantorel::test::run_with_time_limit;
using vantorel::test::TempDir;
using vantorel::test::write_file;

namespace fs = std::filesystem;

namespace {

// 2025-01-31 23:59:59 UTC
const auto kRepairTime = std::chrono::system_clock::time_point(std::chrono::seconds(1738367999));
// This is kRepairTime as it appears in a backup name. The two agree only in UTC, which is why the
// fixture pins the time zone.
const char* const kStamp = "20250131_235959";

class ConfigFileTest : public ::testing::Test {
 protected:
  ConfigFileTest() : xdg_("XDG_DATA_HOME", dir_.path().string()), tz_("UTC"), clock_(kRepairTime) {
    // When a damaged file cannot be moved, its path stays closed to saves in state that outlives
    // the fixture. It is cleared before and after each test.
    reset_protected_paths_for_tests();
  }
  ~ConfigFileTest() override { reset_protected_paths_for_tests(); }

  fs::path app_dir() const { return dir_ / "Vantorel"; }
  fs::path config_path() const { return app_dir() / "config.json"; }
  fs::path backup_path() const { return app_dir() / (std::string("config.corrupted.") + kStamp + ".json"); }
  // The backup of the n-th further repair within the same second.
  fs::path backup_path(int n) const {
    // The first repair in a second uses the name without a number, so n starts at 1 and gives
    // config.corrupted.20250131_235959.1.json.
    return app_dir() / (std::string("config.corrupted.") + kStamp + "." + std::to_string(n) + ".json");
  }

  // Members are built in this order: the folder must exist before xdg_ takes its path, and it is
  // removed only after the environment variable has been restored.
  TempDir dir_;
  vantorel::test::ScopedEnv xdg_;
  vantorel::test::ScopedTimeZone tz_;
  FakeClock clock_;
  CapturingSink sink_;
};

}  // namespace

TEST_F(ConfigFileTest, FirstStartCreatesPrivateFolderAndDefaultFile) {
  // config_dir() both returns the folder and creates it, so the steps below already find it in
  // place.
  const fs::path dir = config_dir();
  EXPECT_EQ(dir, app_dir());
  EXPECT_EQ(file_mode(dir), 0700u);
  const auto paths = ConfigPaths::in_dir(dir);
  EXPECT_EQ(paths.cache_path, app_dir() / "cache.json");
  EXPECT_EQ(paths.followed_cache_path, app_dir() / "followed_cache.json");

  // With no legacy folder present this call changes nothing, and the load that follows still sees
  // a first start.
  migrate_legacy_config(paths.config_path);
  EXPECT_EQ(load_config(paths.config_path, clock_), AppConfig::defaults());
  EXPECT_EQ(read_file(paths.config_path), AppConfig::defaults().to_pretty_json());
  EXPECT_EQ(file_mode(paths.config_path), 0600u);
  EXPECT_FALSE(fs::exists(app_dir() / "config.tmp"));
  // A missing file is an ordinary first start and not damage, so nothing is logged.
  EXPECT_TRUE(sink_.lines().empty());
}

TEST_F(ConfigFileTest, ExistingFolderIsMadePrivate) {
  fs::create_directories(app_dir());
  // The folder starts with mode 0777, which shows that config_dir() also narrows a folder it did
  // not create.
  fs::permissions(app_dir(), fs::perms::all);
  config_dir();
  EXPECT_EQ(file_mode(app_dir()), 0700u);
}

TEST_F(ConfigFileTest, LegacyConfigIsCopiedOnlyWhenThereIsNone) {
  fs::create_directories(dir_ / "Pellucast");
  write_file(dir_ / "Pellucast" / "config.json", R"({"volume": 7})");
  config_dir();

  migrate_legacy_config(config_path());
  EXPECT_EQ(load_config(config_path(), clock_).volume, 7);
  EXPECT_TRUE(fs::exists(dir_ / "Pellucast" / "config.json"));
  EXPECT_EQ(file_mode(config_path()), 0600u);

  // The legacy file now says 9. The load below still gives 7, because an existing config.json is
  // never replaced by the legacy one.
  write_file(dir_ / "Pellucast" / "config.json", R"({"volume": 9})");
  migrate_legacy_config(config_path());
  EXPECT_EQ(load_config(config_path(), clock_).volume, 7);
}

TEST_F(ConfigFileTest, DamagedLegacyConfigGoesThroughRepair) {
  fs::create_directories(dir_ / "Pellucast");
  write_file(dir_ / "Pellucast" / "config.json", "{");
  config_dir();
  // Migration copies the damaged text without judging it. The load that follows finds the damage
  // and repairs the copy, so the legacy file keeps its content.
  migrate_legacy_config(config_path());
  EXPECT_EQ(load_config(config_path(), clock_), AppConfig::defaults());
  EXPECT_EQ(read_file(backup_path()), "{");
  EXPECT_EQ(read_file(dir_ / "Pellucast" / "config.json"), "{");
}

TEST_F(ConfigFileTest, OtherVersionsLoadWithDefaultsAndAreNotRewritten) {
  config_dir();
  const std::string text = R"({"volume": 33, "some_old_key": [1, {"a": null}]})";
  write_file(config_path(), text);
  AppConfig c = load_config(config_path(), clock_);
  EXPECT_EQ(c.volume, 33);
  EXPECT_EQ(c.favorites, AppConfig::defaults().favorites);
  // Loading does not write the file back, so keys this program does not know stay in it after a
  // load.
  EXPECT_EQ(read_file(config_path()), text);
  EXPECT_TRUE(sink_.lines().empty());
}

TEST_F(ConfigFileTest, DamagedFileIsMovedAsideAndDefaultsSaved) {
  struct Case {
    std::string text;
    std::string reader_message;
  };
  // The position tells where the reader stopped. In the last text the number 300 fills columns 12
  // to 14, so the range error is reported at column 14. A byte order mark is not skipped and
  // already fails at column 1.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"volume\": 300}", "invalid value: integer `300`, expected u8 at line 1 column 14"},
  };
  config_dir();
  for (const auto& c : cases) {
    // A sink for each case keeps the line count below to what this one load logs.
    CapturingSink sink;
    // The clock stands still, so a backup left from the case before would push the next one to the
    // name ending in .1.json.
    fs::remove(backup_path());
    write_file(config_path(), c.text);
    // The damaged file starts with mode 0777, so 0600 on the backup shows that the repair narrows
    // it.
    fs::permissions(config_path(), fs::perms::all);
    EXPECT_EQ(load_config(config_path(), clock_), AppConfig::defaults());
    EXPECT_EQ(read_file(backup_path()), c.text);
    EXPECT_EQ(file_mode(backup_path()), 0600u);
    EXPECT_EQ(read_file(config_path()), AppConfig::defaults().to_pretty_json());

    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 2u) << c.text;
    EXPECT_EQ(lines[0].level, Level::Error);
    EXPECT_EQ(lines[0].target, "vantorel_lib::services::config");
    EXPECT_EQ(lines[0].message,
              "Yapılandırma dosyası bozuk veya geçersiz JSON! Otomatik kurtarma başlatılıyor: " + c.reader_message);
    EXPECT_EQ(lines[1].level, Level::Info);
    EXPECT_EQ(lines[1].message, "Bozuk yapılandırma '" + backup_path().string() + "' yoluna yedeklendi.");
  }
}

TEST_F(ConfigFileTest, UnreadableFileIsMovedAsideBeforeRunningOnDefaults) {
  config_dir();
  write_file(config_path(), "{\"kick_token\": \"caf\xe9\"}");  // Latin-1, not UTF-8
  EXPECT_EQ(load_config(config_path(), clock_), AppConfig::defaults());
  const auto lines = sink_.lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Warn);
  EXPECT_EQ(lines[0].message,
            "Yapılandırma dosyası okunamadı: stream did not contain valid UTF-8. Varsayılan kullanılıyor.");
  // The user's file is kept aside and nothing was saved at start.
  EXPECT_EQ(read_file(backup_path()), "{\"kick_token\": \"caf\xe9\"}");
  EXPECT_FALSE(fs::exists(config_path()));
  // A later save writes a fresh file without touching the kept copy.
  ASSERT_TRUE(save_config(config_path(), AppConfig::defaults(), clock_).has_value());
  EXPECT_EQ(read_file(backup_path()), "{\"kick_token\": \"caf\xe9\"}");
}

TEST_F(ConfigFileTest, DamagedFileThatCannotBeMovedIsNeverOverwritten) {
  config_dir();
  const std::string damaged = "{\"kick_token\": \"secret\",";
  write_file(config_path(), damaged);
  // Non-empty folders at every backup name make the move fail.
  fs::create_directories(backup_path() / "occupied");
  // The plain name and the numbers 1 to 99 make 100 occupied names. A search that went on to 100
  // would find a free one and the move would succeed.
  for (int n = 1; n <= 99; ++n) fs::create_directories(backup_path(n) / "occupied");

  EXPECT_EQ(load_config(config_path(), clock_), AppConfig::defaults());
  EXPECT_EQ(read_file(config_path()), damaged);
  const auto lines = sink_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, Level::Error);

  // The failed load has left the path protected. Without that, this save would replace the only
  // copy of the user's damaged file with defaults.
  auto saved = save_config(config_path(), AppConfig::defaults(), clock_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), vantorel::core::AppError::Kind::Io);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the system's own text open.
  EXPECT_EQ(saved.error().display_text().rfind("Dosya G/Ç hatası: ", 0), 0u);
  EXPECT_EQ(read_file(config_path()), damaged);
}

TEST_F(ConfigFileTest, SaveWhoseRenameFailsTwiceReportsIoAndKeepsTheFile) {
  config_dir();
  // A non-empty folder in the target's place cannot be replaced by a rename.
  fs::create_directories(config_path() / "busy");
  auto saved = save_config(config_path(), AppConfig::defaults(), clock_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), vantorel::core::AppError::Kind::Io);
  // One recorded sleep means one retry: the first rename fails, the save waits 50 ms on the fake
  // clock, and the second attempt fails too.
  ASSERT_EQ(clock_.sleeps().size(), 1u);
  EXPECT_EQ(clock_.sleeps()[0], std::chrono::milliseconds(50));
  // A save that gives up also removes its temporary file.
  EXPECT_FALSE(fs::exists(app_dir() / "config.tmp"));
  EXPECT_TRUE(fs::is_directory(config_path() / "busy"));
  const auto lines = sink_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Error);
  EXPECT_EQ(lines[0].message.rfind("Yapılandırma dosyası atomik olarak yazılamadı: ", 0), 0u);
}

TEST_F(ConfigFileTest, SaveRecreatesADeletedFolder) {
  // config_dir() has not run in this test, so the folder is normally absent already; the call
  // makes sure of it. The save itself has to create the folder with mode 0700.
  fs::remove_all(app_dir());
  AppConfig c = AppConfig::defaults();
  c.kick_token = "tok";
  ASSERT_TRUE(save_config(config_path(), c, clock_).has_value());
  EXPECT_EQ(file_mode(app_dir()), 0700u);
  EXPECT_EQ(file_mode(config_path()), 0600u);
  EXPECT_EQ(load_config(config_path(), clock_), c);
}

TEST_F(ConfigFileTest, ConcurrentSavesNeverMixTwoRecords) {
  config_dir();
  AppConfig a = AppConfig::defaults();
  AppConfig b = AppConfig::defaults();
  // The names alone add 200 * 26 = 5200 characters, so the two records differ greatly in length
  // and a mixed or cut-off write would not equal either of them.
  b.favorites.assign(200, "a-rather-long-channel-name");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads save a and even threads save b, 25 times each, which makes 100 saves to one
      // path.
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(save_config(config_path(), t % 2 ? a : b).has_value());
    });
  }
  for (auto& th : threads) th.join();
  const auto stored = AppConfig::from_json_text(read_file(config_path()));
  ASSERT_TRUE(stored.has_value());
  // Which thread saves last is open, so either record is right as long as it is whole.
  EXPECT_TRUE(*stored == a || *stored == b);
}

TEST_F(ConfigFileTest, WhatIsNoRegularFileOrTooLargeIsMovedAsideWithoutHanging) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    // This is the type of the backup itself, without following links: a link must be moved as a
    // link and its target left alone.
    fs::file_type kept_as;
    std::string error_text;
  };
  const fs::path nowhere = app_dir() / "nowhere";
  const Case cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, fs::file_type::fifo,
       "Not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, fs::file_type::symlink,
       "Not a regular file"},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(nowhere, p); }, fs::file_type::symlink,
       "No such file or directory"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory, "Not a regular file"},
      {"16 MiB and one byte",
       [](const fs::path& p) {
         write_file(p, "{}");
         // The file grows to 16 * 1048576 + 1 = 16777217 bytes, one more than a load accepts.
         fs::resize_file(p, (std::uintmax_t{16} << 20) + 1);
       },
       fs::file_type::regular, "File too large"},
  };
  config_dir();
  for (const auto& c : cases) {
    CapturingSink sink;
    fs::remove_all(backup_path());
    c.make(config_path());
    // Opening a FIFO without a writer can block, and reading /dev/zero has no end. The time limit
    // turns such a hang into a failure.
    run_with_time_limit(std::chrono::seconds(20), "load_config of a " + c.name,
                        [&] { EXPECT_EQ(load_config(config_path(), clock_), AppConfig::defaults()) << c.name; });
    // symlink_status does not follow links, so a dangling link left in place would be seen here,
    // while exists() would report it as absent. No default file is written after this kind of
    // repair.
    EXPECT_EQ(fs::symlink_status(config_path()).type(), fs::file_type::not_found) << c.name;
    EXPECT_EQ(fs::symlink_status(backup_path()).type(), c.kept_as) << c.name;
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0].level, Level::Warn);
    EXPECT_EQ(lines[0].message, "Yapılandırma dosyası okunamadı: " + c.error_text + ". Varsayılan kullanılıyor.")
        << c.name;
    EXPECT_EQ(lines[1].message, "Bozuk yapılandırma '" + backup_path().string() + "' yoluna yedeklendi.");
  }
  // Nothing was created through the dangling link.
  EXPECT_FALSE(fs::exists(nowhere));
}

TEST_F(ConfigFileTest, AConfigOfExactlySixteenMebibytesIsRead) {
  config_dir();
  std::string text = R"({"volume": 7})";
  // Trailing spaces are valid JSON whitespace, so the text stays correct while its length reaches
  // exactly 16777216 bytes, the largest size still read.
  text.resize(std::size_t{16} << 20, ' ');
  write_file(config_path(), text);
  EXPECT_EQ(load_config(config_path(), clock_).volume, 7);
  EXPECT_FALSE(fs::exists(backup_path()));
}

TEST_F(ConfigFileTest, AFolderMovedAsideKeepsItsModeWithinTheOwnersBits) {
  struct Case {
    unsigned before;
    unsigned after;
  };
  // The result is the old mode limited to 0700: 0755 and 0750 become 0700, while 0500 stays 0500
  // because no permission is added.
  const Case cases[] = {{0755, 0700}, {0700, 0700}, {0500, 0500}, {0750, 0700}};
  config_dir();
  for (const auto& c : cases) {
    // This works after the 0500 case because each round ends by giving the owner full access to
    // the backup again; an ordinary user could not empty a folder without write permission.
    fs::remove_all(backup_path());
    fs::create_directory(config_path());
    write_file(config_path() / "inside.txt", "kept");
    // The mode is set after the inner file is written, since a 0500 folder would refuse a new file
    // from an ordinary user.
    ASSERT_EQ(::chmod(config_path().c_str(), c.before), 0);
    (void)load_config(config_path(), clock_);
    EXPECT_EQ(file_mode(backup_path()), c.after) << std::oct << c.before;
    ::chmod(backup_path().c_str(), 0700);
    EXPECT_EQ(read_file(backup_path() / "inside.txt"), "kept");
  }
}

TEST_F(ConfigFileTest, RepairsWithinOneSecondKeepEveryBackup) {
  config_dir();
  const std::string damaged[] = {"{", "[1", "{\"volume\": 300}"};
  std::vector<std::string> logged_backups;
  for (const auto& text : damaged) {
    CapturingSink sink;
    write_file(config_path(), text);
    EXPECT_EQ(load_config(config_path(), clock_), AppConfig::defaults());  // the clock stands still
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 2u);
    logged_backups.push_back(lines[1].message);
  }
  // The first repair takes the plain name. The second finds it in use and takes number 1, and the
  // third takes number 2, so no backup replaces another.
  EXPECT_EQ(read_file(backup_path()), damaged[0]);
  EXPECT_EQ(read_file(backup_path(1)), damaged[1]);
  EXPECT_EQ(read_file(backup_path(2)), damaged[2]);
  // The log must give the name really used, number included, or the user would look into the wrong
  // backup.
  EXPECT_EQ(logged_backups[1], "Bozuk yapılandırma '" + backup_path(1).string() + "' yoluna yedeklendi.");
  EXPECT_EQ(file_mode(backup_path(2)), 0600u);
  EXPECT_EQ(read_file(config_path()), AppConfig::defaults().to_pretty_json());
}

TEST_F(ConfigFileTest, StartTightensTheProgramsOwnRegularFilesOnly) {
  enum class Kind { File, Folder, Link };
  struct Case {
    const char* name;
    Kind kind;
    unsigned before;
    unsigned after;
  };
  // For the program's own regular files the result is the old mode limited to 0600: 0755 and 0604
  // become 0600, and 0400 gains nothing. Names that merely resemble them, such as config.json.bak,
  // are left alone.
  const Case cases[] = {
      {"config.json", Kind::File, 0644, 0600},
      {"config.tmp", Kind::File, 0660, 0600},
      {"cache.json", Kind::File, 0666, 0600},
      {"followed_cache.json", Kind::File, 0604, 0600},
      {"cache.cache.tmp", Kind::File, 0644, 0600},
      {"followed_cache.followed.tmp", Kind::File, 0644, 0600},
      {"app.log.old", Kind::File, 0644, 0600},
      {"config.corrupted.20250131_235959.json", Kind::File, 0755, 0600},
      {"config.corrupted.20250131_235959.1.json", Kind::File, 0400, 0400},  // read-only stays read-only
      {"config.corrupted.20250130_101010.json", Kind::Folder, 0700, 0700},  // a folder keeps its mode
      {"app.log", Kind::Link, 0644, 0644},                                 // the link's target is not touched
      {"notes.txt", Kind::File, 0644, 0644},                               // not the program's
      {"config.json.bak", Kind::File, 0644, 0644},
  };
  config_dir();
  const fs::path outside = dir_ / "outside.txt";
  write_file(outside, "x");
  for (const auto& c : cases) {
    const fs::path path = app_dir() / c.name;
    switch (c.kind) {
      case Kind::File: write_file(path, "x"); break;
      case Kind::Folder: fs::create_directory(path); break;
      case Kind::Link: fs::create_symlink(outside, path); break;
    }
    // chmod follows links, so in the link case it sets the mode of outside.txt. That is also the
    // mode the check at the end expects to find unchanged.
    ASSERT_EQ(::chmod(c.kind == Kind::Link ? outside.c_str() : path.c_str(), c.before), 0) << c.name;
  }

  tighten_own_file_modes(app_dir());

  for (const auto& c : cases) EXPECT_EQ(file_mode(app_dir() / c.name), c.after) << c.name;
  EXPECT_EQ(file_mode(app_dir()), 0700u);
}

// Whatever stands at one of the program's own file names (a FIFO, a link to a
// file elsewhere, a folder) never blocks a write, is never written through,
// and nothing is left behind: at the temporary name a FIFO or a link is
// cleared away, at the target name it is replaced by the file; a folder at
// either name refuses the write and keeps what it holds.
TEST_F(ConfigFileTest, OwnFilesAreWrittenPastWhateverStandsAtTheirNames) {
  enum class Hostile { Fifo, Link, Folder };
  struct Writer {
    const char* target;
    const char* temporary;
    // The channel cache writers return an empty optional, and the checks below have to allow for
    // that.
    std::function<std::optional<bool>(const fs::path& dir)> write;  // success, or nothing for a writer that reports nothing
    std::string bytes;
  };
  const Writer writers[] = {
      {"config.json", "config.tmp",
       [this](const fs::path& dir) {
         return std::optional<bool>(save_config(dir / "config.json", AppConfig::defaults(), clock_).has_value());
       },
       AppConfig::defaults().to_pretty_json()},
      {"cache.json", "cache.cache.tmp",
       [](const fs::path& dir) {
         // The second argument takes the place of the json ending in the temporary name:
         // cache.json with cache.tmp gives cache.cache.tmp, the name listed above. An empty
         // channel list is written as [].
         write_channel_cache(dir / "cache.json", "cache.tmp", {});
         return std::optional<bool>();
       },
       "[]"},
      {"followed_cache.json", "followed_cache.followed.tmp",
       [](const fs::path& dir) {
         write_channel_cache(dir / "followed_cache.json", "followed.tmp", {});
         return std::optional<bool>();
       },
       "[]"},
  };
  // The FIFO last: where a write still opened it, the run ends there.
  const std::pair<Hostile, const char*> kinds[] = {
      {Hostile::Link, "link"}, {Hostile::Folder, "folder"}, {Hostile::Fifo, "FIFO"}};
  const fs::path outside = dir_ / "outside.txt";
  const auto names_in = [](const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
  };

  // Three writers, two names and three obstacles give 18 rounds.
  for (const Writer& writer : writers) {
    for (const bool at_temporary : {true, false}) {
      for (const auto& [kind, kind_name] : kinds) {
        const std::string name = at_temporary ? writer.temporary : writer.target;
        const std::string label = std::string(kind_name) + " at " + name;
        std::error_code ec;
        // Each round starts with an empty folder, since names_in below compares everything the
        // folder holds.
        fs::remove_all(app_dir(), ec);
        fs::create_directory(app_dir());
        // The outside file is written anew each time, so damage done through a link in one round
        // cannot show up in the next.
        write_file(outside, "not the program's");
        const fs::path hostile = app_dir() / name;
        switch (kind) {
          case Hostile::Fifo: ASSERT_EQ(::mkfifo(hostile.c_str(), 0600), 0) << label; break;
          case Hostile::Link: fs::create_symlink(outside, hostile); break;
          case Hostile::Folder:
            fs::create_directory(hostile);
            write_file(hostile / "inside.txt", "kept");
            break;
        }

        std::optional<bool> reported_success;
        run_with_time_limit(std::chrono::seconds(20), "the write with a " + label,
                            [&] { reported_success = writer.write(app_dir()); });

        EXPECT_EQ(read_file(outside), "not the program's") << label;
        const fs::path target = app_dir() / writer.target;
        if (kind == Hostile::Folder) {
          // Comparing with true lets the silent cache writers pass with their empty optional,
          // while the configuration save has to report false.
          EXPECT_NE(reported_success, std::optional<bool>(true)) << label;
          EXPECT_EQ(read_file(hostile / "inside.txt"), "kept") << label;
          // The obstacle must be the only entry left: no temporary file when the folder stands at
          // the target, and no target when it stands at the temporary name.
          EXPECT_EQ(names_in(app_dir()), std::set<std::string>{name}) << label;
        } else {
          // Here too an empty optional passes, and only a reported failure is wrong.
          EXPECT_NE(reported_success, std::optional<bool>(false)) << label;
          // The status is taken without following links, so a link that still stood at the target
          // would not count as a regular file.
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << label;
          EXPECT_EQ(read_file(target), writer.bytes) << label;
          EXPECT_EQ(file_mode(target), 0600u) << label;
          EXPECT_EQ(names_in(app_dir()), std::set<std::string>{writer.target}) << label;
        }
      }
    }
  }
}

}  // namespace config_file_test
