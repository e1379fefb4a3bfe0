// External players: the argument filter, the finders, the command line of
// each player, the checks before a start, and real starts of stand-in player
// programs (shell scripts that start a child of their own) found first on
// the search path.

#include "services/player/external_players.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "support/fake_players.hpp"
#include "support/child_processes.hpp"
#include "support/test_support.hpp"

namespace external_players_test {

namespace {

namespace player = vantorel::services::player;
using player::PlayerSearch;
using vantorel::test::CapturingSink;
using vantorel::test::TempDir;
using vantorel::test::make_executable;
using vantorel::test::search_in;
bool alive(pid_t pid) { return vantorel::test::process_alive(pid); }
using Strings = std::vector<std::string>;

// The display_text() prefixes of the two error kinds expected below; a changed prefix in AppError
// must be changed here as well.
constexpr const char* kNotFoundPrefix = "Oynatıcı bulunamadı: ";
constexpr const char* kInvalidPrefix = "Geçersiz işlem veya parametre: ";

// ---- the filter ----------------------------------------------------------------

TEST(FilterPlayerArgs, RefusedTokensAreDroppedWithOneWarningEachAndTheRestKeepTheirOrder) {
  // One argument text, the tokens that must survive in their order, and how many tokens must be
  // refused with a warning.
  struct Case {
    const char* text;
    Strings kept;
    std::size_t warnings;
  };
  // Tokens are judged one by one after splitting: in "--fs;calc --volume=5" the semicolon costs
  // the whole first token, while "--volume=5" stays. Option names are compared without letter
  // case, so "--Input-IPC-Server=pipe" and "--O=out.ts" are refused too, giving four warnings in
  // that row with "--script=x.lua" and "-o". A kept token still comes out as it was typed.
  const Case cases[] = {
      {"--fs --volume=50", {"--fs", "--volume=50"}, 0},
      {"--fs;calc --volume=5", {"--volume=5"}, 1},
      {"--script=x.lua --Input-IPC-Server=pipe -o --O=out.ts --fs", {"--fs"}, 4},
      {"-O=x --o a&b x|y --keep", {"--keep"}, 4},
      {"--exec=rm --SYSTEM --command --hook --player-passthrough=x --input-unix-socket=/s", {}, 6},
      {"--log-file=l --dump-stats=d --stream-record=r --record-file=f --output=o --sout=#std", {}, 6},
      {"cmd.exe PowerShell bash --refresh-rate=60 --no-video-title-show", {}, 5},  // "sh" anywhere
      {"--title=\"My Stream\" --ok", {"--title=\"My", "Stream\"", "--ok"}, 0},      // quotes are plain text
      {"  \t--a\n\u00a0--b  ", {"--a", "--b"}, 0},                                     // any white space splits
      {"", {}, 0},
      {"--Volume=70", {"--Volume=70"}, 0},  // letter case is kept
  };
  for (const Case& c : cases) {
    // A new sink for each case keeps the warnings of one row out of the count of the next.
    CapturingSink sink;
    EXPECT_EQ(player::filter_player_args(c.text), c.kept) << c.text;
    std::size_t warnings = 0;
    for (const auto& line : sink.lines()) {
      // Lines with another text are not counted, so other logging does not disturb the test.
      if (line.message.starts_with("Güvenlik filtresi tarafından engellenen oynatıcı argümanı: ")) ++warnings;
    }
    EXPECT_EQ(warnings, c.warnings) << c.text;
  }
}

// The type is compared without letter case but is not trimmed: " mpv" with its leading space
// counts as VLC, and so do an empty type and "internal".
TEST(PlayerKind, MpvAndStreamlinkInAnyCaseEverythingElseIsVlc) {
  const std::pair<const char*, player::PlayerKind> cases[] = {
      {"mpv", player::PlayerKind::Mpv},          {"MPV", player::PlayerKind::Mpv},
      {"StreamLink", player::PlayerKind::Streamlink}, {"streamlink", player::PlayerKind::Streamlink},
      {"Vlc", player::PlayerKind::Vlc},          {"internal", player::PlayerKind::Vlc},
      {"", player::PlayerKind::Vlc},             {" mpv", player::PlayerKind::Vlc}};
  for (auto [type, kind] : cases) EXPECT_EQ(player::player_kind(type), kind) << type;
}

// ---- the finders ---------------------------------------------------------------

class FindersTest : public ::testing::Test {
 protected:
  // Makes the folders but puts no program in them; each test adds the programs it needs, so a
  // finder sees just what the test has created so far.
  FindersTest() {
    std::filesystem::create_directories(install_ / "bin");
    std::filesystem::create_directories(install_ / "local");
    std::filesystem::create_directories(path_a_);
    std::filesystem::create_directories(path_b_);
  }
  PlayerSearch search() const {
    // The double colon puts an empty entry between the two folders, so each lookup through
    // search() that gets as far as path_b_ has to pass over it.
    return search_in({install_ / "bin", install_ / "local"}, path_a_.string() + "::" + path_b_.string());
  }

  // dir_ has to stay first: the paths below are built from it in their initialisers, and members
  // are initialised in the order of their declaration.
  TempDir dir_;
  std::filesystem::path install_ = dir_ / "install";
  std::filesystem::path path_a_ = dir_ / "path-a";
  std::filesystem::path path_b_ = dir_ / "path-b";
};

TEST_F(FindersTest, ConfiguredPathThenInstallFoldersThenSearchPath) {
  // Just a path at first; the file is created near the end of the test, so until then the finder
  // must fall through to the folders.
  const std::string configured = (dir_ / "my-vlc").string();
  // Nothing anywhere.
  EXPECT_EQ(player::find_vlc("", search()), std::nullopt);
  // Only on the search path, in its second folder (an empty entry is skipped).
  make_executable(path_b_ / "vlc");
  EXPECT_EQ(player::find_vlc("", search()), (path_b_ / "vlc").string());
  make_executable(path_a_ / "vlc");
  // A configured path of blanks counts as none, and the first search folder now wins over the
  // second.
  EXPECT_EQ(player::find_vlc("   ", search()), (path_a_ / "vlc").string());
  // The second install folder before the search path, the first before the second.
  make_executable(install_ / "local" / "vlc");
  EXPECT_EQ(player::find_vlc(configured, search()), (install_ / "local" / "vlc").string());  // configured missing
  make_executable(install_ / "bin" / "vlc");
  EXPECT_EQ(player::find_vlc(configured, search()), (install_ / "bin" / "vlc").string());
  // A configured path that exists wins, as written, even a folder.
  make_executable(configured);
  EXPECT_EQ(player::find_vlc(configured, search()), configured);
  // Finding checks that the path exists, not that it can be run. A folder therefore passes here
  // and fails later, when the player is started.
  EXPECT_EQ(player::find_vlc(dir_.path().string(), search()), dir_.path().string());
  // Each finder looks for its own program name.
  EXPECT_EQ(player::find_mpv("", search()), std::nullopt);
  // The two programs go into different folders, so a finder that looked for the wrong name would
  // also return the wrong folder.
  make_executable(path_b_ / "mpv");
  make_executable(path_a_ / "streamlink");
  EXPECT_EQ(player::find_mpv("", search()), (path_b_ / "mpv").string());
  EXPECT_EQ(player::find_streamlink("", search()), (path_a_ / "streamlink").string());
}

TEST_F(FindersTest, SearchPathEntriesInOrderAndNoPathFindsNothing) {
  make_executable(path_b_ / "mpv");
  EXPECT_EQ(player::find_in_path("mpv", path_a_.string() + ":" + path_b_.string()), (path_b_ / "mpv").string());
  EXPECT_EQ(player::find_in_path("mpv", std::string(":::")), std::nullopt);
  // No search path at all is a case of its own, apart from a path made of empty entries, and it
  // also ends in "not found" instead of an error.
  EXPECT_EQ(player::find_in_path("mpv", std::nullopt), std::nullopt);
  EXPECT_EQ(player::find_in_path("mpv", path_a_.string()), std::nullopt);
}

// ---- command lines ---------------------------------------------------------------

class CommandLineTest : public FindersTest {
 protected:
  // player_path is left unset, so the program comes from the folders of search() and not from a
  // configured path.
  player::LaunchRequest request(const char* type) const {
    player::LaunchRequest r;
    r.channel_name = "xqc";
    r.player_type = type;
    r.url = "https://cdn.example/live/master.m3u8";
    r.quality = "720p60";
    return r;
  }
  // Stands for arguments that have already passed the filter; build_player_command is expected to
  // put them in unchanged.
  const Strings accepted_{"--fs", "--volume=50"};
};

TEST_F(CommandLineTest, EachPlayerGetsItsArgumentsInOrder) {
  make_executable(path_a_ / "vlc");
  make_executable(path_a_ / "mpv");
  make_executable(path_a_ / "streamlink");
  struct Case {
    const char* type;
    std::string program;
    Strings args;
  };
  const std::string url = "https://cdn.example/live/master.m3u8";
  // For mpv and VLC the "--" ends the options, so the URL after it cannot be taken for one, and
  // user arguments come before it. Streamlink gets the channel page instead of the stream URL,
  // then the quality, the player to open and the title, with user arguments last. VLC's fixed
  // "--no-video-title-show" is a token that filter_player_args refuses, so the filter must run on
  // the user's text alone and not on the finished command line.
  const Case cases[] = {
      {"mpv", (path_a_ / "mpv").string(), {"--title=xqc - Vantorel", "--fs", "--volume=50", "--", url}},
      {"VLC",
       (path_a_ / "vlc").string(),
       {"--no-video-title-show", "--network-caching=800", "--meta-title=xqc - Vantorel", "--fs", "--volume=50", "--",
        url}},
      {"internal",
       (path_a_ / "vlc").string(),
       {"--no-video-title-show", "--network-caching=800", "--meta-title=xqc - Vantorel", "--fs", "--volume=50", "--",
        url}},
      {"streamlink",
       (path_a_ / "streamlink").string(),
       {"https://kick.com/xqc", "720p60", "--player", (path_a_ / "vlc").string(), "--title", "xqc - Vantorel", "--fs",
        "--volume=50"}},
  };
  for (const Case& c : cases) {
    auto command = player::build_player_command(request(c.type), accepted_, search());
    ASSERT_TRUE(command) << c.type << ": " << command.error().display_text();
    EXPECT_EQ(command->program, c.program) << c.type;
    EXPECT_EQ(command->args, c.args) << c.type;
  }
}

TEST_F(CommandLineTest, StreamlinksPlayerIsVlcThenMpvThenTheBareName) {
  make_executable(path_a_ / "streamlink");
  // Reads the value after "--player": index 0 is the channel page, 1 the quality, 2 the option
  // itself and 3 the program.
  auto player_of = [this] {
    auto command = player::build_player_command(request("streamlink"), {}, search());
    EXPECT_TRUE(command);
    // An empty string for a failed build makes the comparison fail without reading a result that
    // is not there.
    return command ? command->args.at(3) : std::string();
  };
  EXPECT_EQ(player_of(), "vlc");
  make_executable(install_ / "local" / "mpv");
  // With mpv as the one player found, its full path replaces the bare name.
  EXPECT_EQ(player_of(), (install_ / "local" / "mpv").string());
  make_executable(path_b_ / "vlc");
  // The program counts before the place: VLC in the last search folder beats mpv in an install
  // folder, although install folders are searched first for a single program.
  EXPECT_EQ(player_of(), (path_b_ / "vlc").string());
}

// The quality is an argument of its own right after the channel page, so a value with a leading
// dash would be read by Streamlink as an option. A control character is refused at any position,
// as in "720p\n--x", which begins like a normal quality; 0x7f counts as one too.
TEST_F(CommandLineTest, StreamlinkTakesAnEmptyQualityButNoOptionOrControlCharacter) {
  make_executable(path_a_ / "streamlink");
  struct Case {
    const char* quality;
    bool accepted;
  };
  const Case cases[] = {{"", true},  {"best", true},     {"720p60,best", true}, {"-o", false},
                        {"--player-args=x", false}, {"720p\n--x", false}, {"a\tb", false}, {"\x7f", false}};
  for (const Case& c : cases) {
    auto r = request("streamlink");
    r.quality = c.quality;
    auto command = player::build_player_command(r, {}, search());
    EXPECT_EQ(command.has_value(), c.accepted) << c.quality;
    if (command) {
      // An accepted value is passed on unchanged, and an empty one still takes its place, so the
      // arguments after it do not move.
      EXPECT_EQ(command->args.at(1), c.quality);
    } else {
      EXPECT_EQ(command.error().display_text(), std::string(kInvalidPrefix) + "Geçersiz yayın kalitesi");
    }
  }
}

TEST_F(CommandLineTest, AMissingProgramNamesThePlayer) {
  const std::pair<const char*, const char*> cases[] = {{"mpv", "MPV Player bulunamadı"},
                                                        {"streamlink", "Streamlink bulunamadı"},
                                                        {"vlc", "VLC Media Player bulunamadı"}};
  for (auto [type, text] : cases) {
    // No program exists in any folder here. For Streamlink the error names Streamlink itself, not
    // the player it would have opened.
    auto command = player::build_player_command(request(type), {}, search());
    ASSERT_FALSE(command) << type;
    EXPECT_EQ(command.error().display_text(), std::string(kNotFoundPrefix) + text);
  }
}

// ---- starting and stopping --------------------------------------------------------

class LaunchTest : public ::testing::Test {
 protected:
  // Whatever a test left running ends with the registry, each stand-in with its child.
  void TearDown() override {
    player::kill_external_players(registry_);
    EXPECT_TRUE(players_.all_ended());
  }

  player::LaunchRequest request(const char* channel, const char* type) const {
    player::LaunchRequest r;
    r.channel_name = channel;
    r.player_type = type;
    r.url = "https://cdn.example/live/master.m3u8";
    r.quality = "best";
    return r;
  }
  PlayerSearch search() const { return players_.search(); }
  std::pair<pid_t, pid_t> started(const char* program) const { return players_.started(program); }
  Strings args_of(const char* program) const { return players_.args_of(program); }

  // bin_ is read from players_ in its initialiser, so players_ must be declared before it.
  // registry_ comes last and is therefore destroyed before the others.
  vantorel::test::FakePlayers players_;
  std::filesystem::path bin_ = players_.bin();
  TempDir dir_;
  player::ExternalPlayerRegistry registry_;
};

TEST_F(LaunchTest, StopEndsThePlayerAndItsChildAndReapsThePlayer) {
  // The sink has to exist before the launch, or the start message checked below would be missed.
  CapturingSink sink;
  ASSERT_TRUE(player::launch_external_player(registry_, request("xqc", "mpv"), search()));
  const auto [pid, child] = started("mpv");
  EXPECT_EQ(registry_.find("xqc")->pid, pid);
  EXPECT_EQ(::getpgid(pid), pid);  // leads its own group
  // The child shares the group of the player, so one signal to the group reaches both; killing the
  // player's pid alone would leave the child running.
  EXPECT_EQ(::getpgid(child), pid);
  // The request carries no player arguments, so nothing stands between the title and the "--".
  EXPECT_EQ(args_of("mpv"),
            (Strings{"--title=xqc - Vantorel", "--", "https://cdn.example/live/master.m3u8"}));
  EXPECT_EQ(sink.lines().back().message, "Harici oynatıcı başlatıldı: kanal=xqc, oynatıcı=mpv");

  player::stop_external_player(registry_, "XQC");  // any letter case
  EXPECT_EQ(registry_.size(), 0u);
  // The player is reaped by the stop itself: it is no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  // errno is read right after waitpid, because a call in between could overwrite it. ECHILD means
  // that there is no such child left to wait for.
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(alive(pid));
  // The child was killed with the group (init reaps it once orphaned).
  EXPECT_TRUE(vantorel::test::processes_end({child}, {pid}));
}

TEST_F(LaunchTest, ARelaunchEndsTheOldPlayerBeforeTheNewOneStarts) {
  ASSERT_TRUE(player::launch_external_player(registry_, request("xqc", "vlc"), search()));
  // The pids of the first start are taken before the relaunch, since both starts use the same
  // program name.
  const auto [old_pid, old_child] = started("vlc");
  ASSERT_TRUE(player::launch_external_player(registry_, request("xqc", "vlc"), search()));
  // By the time the second launch returned, the first player was gone and reaped.
  EXPECT_FALSE(alive(old_pid));
  EXPECT_EQ(::waitpid(old_pid, nullptr, WNOHANG), -1);
  const auto [new_pid, new_child] = started("vlc");
  EXPECT_NE(new_pid, old_pid);
  EXPECT_TRUE(alive(new_pid));
  EXPECT_TRUE(vantorel::test::processes_end({old_child}, {old_pid}));
  // The relaunch replaces the entry of the channel instead of adding a second one.
  EXPECT_EQ(registry_.size(), 1u);
  EXPECT_EQ(registry_.find("xqc")->pid, new_pid);
}

TEST_F(LaunchTest, KillAllEndsEveryChannelsPlayer) {
  // The channels use different programs, so started() can tell their pids apart.
  ASSERT_TRUE(player::launch_external_player(registry_, request("alpha", "mpv"), search()));
  const auto alpha = started("mpv");
  ASSERT_TRUE(player::launch_external_player(registry_, request("beta", "streamlink"), search()));
  const auto beta = started("streamlink");
  EXPECT_EQ(args_of("streamlink"), (Strings{"https://kick.com/beta", "best", "--player", (bin_ / "vlc").string(),
                                            "--title", "beta - Vantorel"}));
  EXPECT_EQ(registry_.size(), 2u);
  player::kill_external_players(registry_);
  EXPECT_EQ(registry_.size(), 0u);
  // Both pairs get the same checks: the players must be gone when kill_external_players returns,
  // while their orphaned children may take a little longer to be reaped.
  for (auto [pid, child] : {alpha, beta}) {
    EXPECT_FALSE(alive(pid));
    EXPECT_TRUE(vantorel::test::processes_end({child}, {pid}));
  }
  player::kill_external_players(registry_);  // empty: nothing happens
}

TEST_F(LaunchTest, NameAndUrlChecksChangeNothing) {
  // This player has to survive each refused launch below. The URL rows use its own channel name,
  // so a launch that ended the old player before checking the URL would be noticed.
  ASSERT_TRUE(player::launch_external_player(registry_, request("keep", "mpv"), search()));
  const auto [pid, child] = started("mpv");
  struct Case {
    std::string name;
    std::string url;
    const char* text;
  };
  const Case cases[] = {
      {std::string(65, 'a'), "https://x/y", "Kanal adı geçersiz uzunlukta"},
      {"  ", "https://x/y", "Kanal adı geçersiz uzunlukta"},
      {"\xc3\xa7" "ilek", "https://x/y", "Kanal adı yalnızca harf, rakam, tire (-) ve alt çizgi (_) içerebilir"},
      {"a.b", "https://x/y", "Kanal adı yalnızca harf, rakam, tire (-) ve alt çizgi (_) içerebilir"},
      {"keep", "HTTPS://x/y", "Yayın bağlantısı geçerli bir HTTP/HTTPS URL'si olmalıdır"},
      {"keep", "file:///etc/passwd", "Yayın bağlantısı geçerli bir HTTP/HTTPS URL'si olmalıdır"},
      {"keep", "https://x/y\"z", "Yayın bağlantısı geçersiz karakterler içeriyor"},
      {"keep", "http://x/it's", "Yayın bağlantısı geçersiz karakterler içeriyor"},
      {"keep", "https://x/\ny", "Yayın bağlantısı geçersiz karakterler içeriyor"},
  };
  for (const Case& c : cases) {
    auto r = request("keep", "mpv");
    r.channel_name = c.name;
    r.url = c.url;
    auto launched = player::launch_external_player(registry_, r, search());
    ASSERT_FALSE(launched) << c.name << " " << c.url;
    EXPECT_EQ(launched.error().display_text(), std::string(kInvalidPrefix) + c.text);
  }
  // A 64-byte name passes the checks.
  auto longest = request("keep", "mpv");
  longest.channel_name = std::string(64, 'z');
  // The longest name is checked by building its command, not by launching it, so no second player
  // is started and the registry still holds just "keep".
  EXPECT_TRUE(player::build_player_command(longest, {}, search()));
  EXPECT_TRUE(alive(pid));
  // The same pid shows that the entry was not replaced by a restarted player.
  EXPECT_EQ(registry_.find("keep")->pid, pid);
}

// Fixes the order inside a launch: the name and URL checks come first, then the old player is
// ended, and after that a new one is found and started. A failure in the last part therefore
// leaves the channel without a player and without an entry.
TEST_F(LaunchTest, AFailedStartAfterTheChecksLeavesTheOldPlayerEndedAndNoEntry) {
  ASSERT_TRUE(player::launch_external_player(registry_, request("xqc", "mpv"), search()));
  const auto [pid, child] = started("mpv");
  // A configured path that is a folder is found, but cannot be started.
  auto r = request("xqc", "mpv");
  r.player_path = dir_.path().string();
  auto launched = player::launch_external_player(registry_, r, search());
  ASSERT_FALSE(launched);
  // The text after the prefix comes from the system, so the prefix alone is compared.
  EXPECT_TRUE(launched.error().display_text().starts_with("Dosya G/Ç hatası: ")) << launched.error().display_text();
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(registry_.size(), 0u);
  // Not found at all: the same.
  ASSERT_TRUE(player::launch_external_player(registry_, request("xqc", "mpv"), search()));
  const auto second = started("mpv");
  // No install folders and a search folder that does not exist, so the lookup itself fails where
  // the first half of the test failed at the start.
  auto missing = player::launch_external_player(registry_, request("xqc", "mpv"), search_in({}, "/nonexistent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display_text(), std::string(kNotFoundPrefix) + "MPV Player bulunamadı");
  EXPECT_FALSE(alive(second.first));
  EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(LaunchTest, AReplacedRecordLeavesItsPlayerRunningAndReapsItLater) {
  // Two overlapping launches for one channel: the second record replaces the
  // first, whose player is not ended but must not stay a zombie.
  ASSERT_TRUE(player::launch_external_player(registry_, request("xqc", "mpv"), search()));
  const auto [first, first_child] = started("mpv");
  auto second = vantorel::core::spawn_group_leader("/bin/sleep", {"300"});
  ASSERT_TRUE(second);
  // Adding the record by hand is what a second overlapping launch would do. The registry now owns
  // the sleep process, and TearDown ends it through this record.
  registry_.add("xqc", player::ExternalPlayerProcess{*second});
  EXPECT_EQ(registry_.find("xqc")->pid, *second);
  // Replacing a record must not end the player it held.
  EXPECT_TRUE(alive(first));
  ::kill(-first, SIGKILL);
  // Reaped by someone else (not by this test): no zombie stays. A zombie
  // still answers signal 0; only a reaped process is gone from the table.
  EXPECT_TRUE(vantorel::test::processes_end({first}, {}, vantorel::test::ProcessEnd::Reaped));
  // The wait for this pid has already been done elsewhere in this process, so waitpid finds no
  // such child.
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), -1);
}

}  // namespace

}  // namespace external_players_test
