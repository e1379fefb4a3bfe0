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
    EXPECT_EQ(file_mode(sub) & 07777, 0700u) << sub;
  }
}

TEST(WebsiteDataFoldersFailure, ANonFolderInTheWayKeepsTheDataInMemory) {
  for (const char* blocked : {"webkit", "webkit/cache"}) {
    TempDir dir;
    const fs::path app_dir = dir / "Vantorel";
    fs::create_directories((app_dir / blocked).parent_path());
    if (std::string(blocked) == "webkit") {
      fs::create_symlink(dir.path(), app_dir / blocked);  // a link elsewhere is not a private folder
    } else {
      vantorel::test::write_file(app_dir / blocked, "x");
    }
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

}  // namespace

}  // namespace website_data_test
