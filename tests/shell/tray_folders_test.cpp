#include "platform/gtk/tray.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tray_folders_test {

namespace {

namespace fs = std::filesystem;
namespace gtk = vantorel::platform::gtk;
using std::chrono::hours;
using std::chrono::seconds;

// When a tray is made, the icon folders of runs that ended without removing
// theirs (a forced exit, a crash) go; anything that is not certainly such a
// left-over stays, also what a link points at.
TEST(TrayFolders, OnlyThisUsersStaleUnlockedIconFoldersAreRemoved) {
  enum class Kind { Folder, Locked, Extra, Link };
  struct Case {
    const char* name;
    Kind kind;
    seconds age;
    bool removed;
  };
  const Case cases[] = {
      {"vantorel-tray-aB3dE9", Kind::Folder, seconds(61), true},
      {"vantorel-tray-zZ0000", Kind::Folder, hours(24 * 30), true},
      {"vantorel-tray-fresh0", Kind::Folder, seconds(59), false},  // just made
      {"vantorel-tray-locked", Kind::Locked, hours(1), false},     // a running program's
      {"vantorel-tray-extra0", Kind::Extra, hours(1), false},      // holds more than the icon
      {"vantorel-tray-alink0", Kind::Link, hours(1), false},       // not followed
      {"vantorel-tray-toolong", Kind::Folder, hours(1), false},    // not a name mkdtemp makes
      {"other-vantorel-tray-abcdef", Kind::Folder, hours(1), false},
  };
  vantorel::test::TempDir tmp;
  vantorel::test::TempDir elsewhere;  // what the link points at, as old as any left-over
  const auto now = std::chrono::system_clock::time_point(seconds(1738367999));
  const auto set_age = [&](const fs::path& path, seconds age) {
    const auto changed = std::chrono::system_clock::to_time_t(now - age);
    const struct timespec times[2] = {{changed, 0}, {changed, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  const std::string icon(gtk::kIconFileName);
  vantorel::test::write_file(elsewhere / icon, "theirs");
  set_age(elsewhere / icon, hours(1));
  set_age(elsewhere.path(), hours(1));
  std::vector<int> locks;
  for (const auto& c : cases) {
    const fs::path path = tmp / c.name;
    if (c.kind == Kind::Link) {
      fs::create_symlink(elsewhere.path(), path);
    } else {
      fs::create_directory(path);
      vantorel::test::write_file(path / icon, "png");
      set_age(path / icon, c.age);
      if (c.kind == Kind::Extra) {
        vantorel::test::write_file(path / "notes.txt", "mine");
        set_age(path / "notes.txt", c.age);
      }
    }
    if (c.kind == Kind::Locked) {
      locks.push_back(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(locks.back(), LOCK_EX | LOCK_NB), 0);
    }
    set_age(path, c.age);
  }

  EXPECT_EQ(gtk::remove_stale_tray_folders(tmp.path(), now), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(tmp / c.name)), !c.removed) << c.name;
  EXPECT_EQ(vantorel::test::read_file(elsewhere / icon), "theirs");
  for (int fd : locks) ::close(fd);
}

}  // namespace

}  // namespace tray_folders_test
