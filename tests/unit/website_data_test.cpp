/*
 * Runs prepare_website_data_folders on an application folder inside a temporary directory and
 * checks the paths it returns and the modes it leaves on disk. When the tree can be made, webkit,
 * data and cache end as 0700, whether they were new or already there with wider modes. When
 * something else stands where a folder belongs, both paths come back empty and one warning names
 * the obstacle. The last test fills the tree first and checks that entries below the folders lose
 * their group and other bits.
 */
#include "app/website_data.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.hpp"

namespace website_data_test {

using vantorel::app::prepare_website_data_folders;
using vantorel::test::CapturingSink;
using vantorel::test::file_mode;
using vantorel::test::TempDir;

namespace fs = std::filesystem;

namespace {

struct FoldersCase {
  const char* name;
  unsigned existing_mode;  // 0: the folders do not exist yet
};

class WebsiteDataFolders : public ::testing::TestWithParam<FoldersCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, WebsiteDataFolders,
                         ::testing::Values(FoldersCase{"Fresh", 0}, FoldersCase{"WideOpen", 0755},
                                           FoldersCase{"GroupReadable", 0750}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(WebsiteDataFolders, EveryLevelIsPrivateInsideTheDataFolder) {
  TempDir dir;
  const fs::path app_dir = dir / "Vantorel";
  if (GetParam().existing_mode != 0) {
    // The parent comes first, so each chmod acts on a folder that already exists. The explicit
    // chmod is needed because create_directories gives a mode that depends on the process mask.
    for (const fs::path& sub : {app_dir / "webkit", app_dir / "webkit" / "data", app_dir / "webkit" / "cache"}) {
      fs::create_directories(sub);
      ASSERT_EQ(::chmod(sub.c_str(), GetParam().existing_mode), 0);
    }
  }

  const auto folders = prepare_website_data_folders(app_dir);

  EXPECT_EQ(folders.data, app_dir / "webkit" / "data");
  EXPECT_EQ(folders.cache, app_dir / "webkit" / "cache");
  for (const fs::path& sub : {app_dir / "webkit", folders.data, folders.cache}) {
    ASSERT_TRUE(fs::is_directory(sub)) << sub;
    // The mask keeps the set-id and sticky bits along with the nine permission bits, so a stray
    // special bit fails the check too.
    EXPECT_EQ(file_mode(sub) & 07777, 0700u) << sub;
  }
}

TEST(WebsiteDataFoldersFailure, ANonFolderInTheWayKeepsTheDataInMemory) {
  for (const char* blocked : {"webkit", "webkit/cache"}) {
    TempDir dir;
    const fs::path app_dir = dir / "Vantorel";
    // For "webkit/cache" this makes webkit a real folder, so the obstacle sits one level deeper;
    // for "webkit" it makes just the application folder.
    fs::create_directories((app_dir / blocked).parent_path());
    if (std::string(blocked) == "webkit") {
      fs::create_symlink(dir.path(), app_dir / blocked);  // a link elsewhere is not a private folder
    } else {
      vantorel::test::write_file(app_dir / blocked, "x");
    }
    // 0755 differs from the 0700 given to private folders, so a chmod that followed the link to
    // this directory would show up in the comparison with outside_mode.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const unsigned outside_mode = file_mode(dir.path());
    CapturingSink sink;

    const auto folders = prepare_website_data_folders(app_dir);

    EXPECT_TRUE(folders.data.empty()) << blocked;
    EXPECT_TRUE(folders.cache.empty()) << blocked;
    ASSERT_EQ(sink.lines().size(), 1u) << blocked;
    EXPECT_EQ(sink.lines()[0].level, vantorel::core::log::Level::Warn);
    EXPECT_NE(sink.lines()[0].message.find((app_dir / blocked).string()), std::string::npos);
    EXPECT_EQ(file_mode(dir.path()), outside_mode) << "the link's target was left alone";
  }
}

// What WebKit left below the folders in a run with a wider mask (its storage
// and cookie jar 0644 in 0755 folders) is narrowed at the next start; what is
// narrower already stays so, and a link's target is not touched.
TEST(WebsiteDataFolders, WhatLiesBelowIsNarrowedToTheUser) {
  enum class Kind { File, Folder, Link };
  struct Case {
    const char* path;  // below webkit/
    Kind kind;
    // The expected result keeps the owner's bits and drops the rest: 0664 becomes 0600 and 0775
    // becomes 0700, while 0400 gains no write bit.
    unsigned before;
    unsigned after;
  };
  const Case cases[] = {
      {"data/cookies.sqlite", Kind::File, 0644, 0600},
      {"data/localstorage", Kind::Folder, 0755, 0700},
      {"data/localstorage/app_vantorel_0.localstorage", Kind::File, 0664, 0600},
      {"cache/WebKitCache/Version 16/Records", Kind::Folder, 0775, 0700},
      {"cache/WebKitCache/Version 16/Records/blob", Kind::File, 0666, 0600},
      {"data/read-only", Kind::File, 0400, 0400},
      {"data/link", Kind::Link, 0644, 0644},
  };
  TempDir dir;
  const fs::path app_dir = dir / "Vantorel";
  const fs::path outside = dir / "outside.txt";
  vantorel::test::write_file(outside, "x");
  // Table order matters: data/localstorage is made and given its mode before the file inside it is
  // written.
  for (const auto& c : cases) {
    const fs::path path = app_dir / "webkit" / c.path;
    fs::create_directories(path.parent_path());
    switch (c.kind) {
      case Kind::File: vantorel::test::write_file(path, "x"); break;
      case Kind::Folder: fs::create_directories(path); break;
      case Kind::Link: fs::create_symlink(outside, path); break;
    }
    // chmod follows links, so the link's row sets the mode on the outside file directly; its
    // expected 0644 is that file's mode, unchanged.
    ASSERT_EQ(::chmod(c.kind == Kind::Link ? outside.c_str() : path.c_str(), c.before), 0) << c.path;
  }

  (void)prepare_website_data_folders(app_dir);

  for (const auto& c : cases) EXPECT_EQ(file_mode(app_dir / "webkit" / c.path) & 07777, c.after) << c.path;
  // A folder made on the way (the mask's 0755) too.
  EXPECT_EQ(file_mode(app_dir / "webkit" / "cache" / "WebKitCache") & 07777, 0700u);
}

}  // namespace

}  // namespace website_data_test
