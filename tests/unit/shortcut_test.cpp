/*
 * Checks the desktop launcher: writing one, repairing those whose path has gone stale, and reading
 * the count from script output. The fixture gives each test a home folder of its own through
 * environment variables, and a target path full of shell syntax. The tests read the written file
 * back with small parsers of the key-file and Exec rules, so a launcher passes when decoding it
 * gives the exact target again. Log lines are caught by a sink made before the call under test.
 */
#include "services/shortcut/shortcut.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "services/logging/targets.hpp"
#include "support/run_async.hpp"
#include "support/test_support.hpp"

namespace shortcut_test {

namespace {

namespace fs = std::filesystem;
namespace shortcut = vantorel::services::shortcut;
using vantorel::core::AppError;
using vantorel::core::log::Level;
using vantorel::test::CapturingSink;
using vantorel::test::read_file;
using vantorel::test::run_async;
using vantorel::test::ScopedEnv;
using vantorel::test::TempDir;
using vantorel::test::write_file;

// A home of its own: desktop at <home>/Desktop, applications under <home>/data.
class ShortcutTest : public ::testing::Test {
 protected:
  // Has to stay first: the members below build their values from it, and members are initialised
  // in the order they are declared. Destruction runs the other way, so the folder outlives the
  // variables that point to it.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};
  ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").string()};
  fs::path desktop_file() const { return home / "Desktop" / "Vantorel.desktop"; }
  fs::path apps_file() const { return home / "data" / "applications" / "Vantorel.desktop"; }
  // A target whose every special character would do something if a shell
  // ever read it: the marker files must never appear.
  std::string hostile_target() const {
    const std::string h = home.path().string();
    return h + "/my \"app\" 'x' $(touch " + h + "/pwned1) `touch " + h + "/pwned2` ;touch " + h +
           "/pwned3 \\n 50% $HOME/vantorel";
  }
  void expect_nothing_ran() const {
    for (const char* name : {"pwned1", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(home / name)) << name;
  }
};

// The value of `key` in the [Desktop Entry] group, as written in the file.
std::optional<std::string> raw_value(const std::string& file, const std::string& key) {
  std::istringstream in(file);
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    // Another group's header switches matching off, so the Exec of a [Desktop Action x] group is
    // not mistaken for the main one. The key must be followed directly by =, so a line such as
    // Exec = /x is not found.
    if (line.starts_with("[")) in_entry = line == "[Desktop Entry]";
    else if (in_entry && line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

// Key-file string unescaping.
std::string unescape_value(const std::string& raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    // EXPECT_LT does not stop the function. For a trailing backslash the read below then lands on
    // raw[size()], which is a null character for a std::string, and ends in the default branch.
    EXPECT_LT(i + 1, raw.size()) << raw;
    const char c = raw[++i];
    switch (c) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: ADD_FAILURE() << "invalid escape \\" << c << " in " << raw;
    }
  }
  return out;
}

// The arguments of an Exec value after string unescaping, by the desktop-entry
// rules: %% is a percent sign (no other field code expected), arguments are
// split at spaces, and inside double quotes a backslash escapes only " ` $ \.
std::vector<std::string> exec_arguments(const std::string& raw) {
  // Two layers are undone in order. A dollar sign escaped in the file as \\$ becomes \$ here, and
  // the quote rules below make it $. A literal backslash is written as four, becomes two here and
  // one below.
  const std::string exec = unescape_value(raw);
  std::vector<std::string> args;
  std::string current;
  // Tells an empty argument written as "" from no argument at all, so that runs of spaces add
  // nothing.
  bool have = false;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    // Tested before the quote rules because %% stands for one percent sign inside quotes as well.
    if (c == '%') {
      EXPECT_TRUE(i + 1 < exec.size() && exec[i + 1] == '%') << "field code in " << exec;
      current += '%';
      have = true;
      ++i;
    } else if (quoted && c == '\\') {
      const char next = i + 1 < exec.size() ? exec[i + 1] : '\0';
      EXPECT_TRUE(next == '"' || next == '`' || next == '$' || next == '\\') << "bad escape in " << exec;
      current += next;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      have = true;
    } else if (!quoted && c == ' ') {
      if (have) args.push_back(current);
      current.clear();
      have = false;
    } else {
      EXPECT_TRUE(quoted || std::string_view("\"'\\><~|&;$*?#()`\t\n").find(c) == std::string_view::npos)
          << "reserved character outside quotes in " << exec;
      current += c;
      have = true;
    }
  }
  EXPECT_FALSE(quoted) << exec;
  if (have) args.push_back(current);
  return args;
}

TEST(ShortcutOutput, FixedCountIsReadFromTheFirstFixedLine) {
  struct Case {
    std::string output;
    unsigned count;
  };
  // The first line that starts with FIXED= settles the result: an unreadable number gives 0 and
  // later lines are not tried, as with abc followed by 2. Surrounding blanks and a single plus
  // sign are accepted; a value too large for unsigned gives 0 instead of being cut down.
  const Case cases[] = {
      {"FIXED=0\n", 0},
      {"FIXED=1\n", 1},
      {"FIXED=2", 2},
      {"  FIXED= 2 \r\n", 2},
      {"noise\nFIXED=+1\n", 1},
      {"FIXED=abc\nFIXED=2\n", 0},
      {"FIXED=\nFIXED=2\n", 0},
      {"FIXED=+\n", 0},
      {"FIXED=++1\n", 0},
      {"FIXED=-1\n", 0},
      {"FIXED=1x\n", 0},
      {"FIXED=99999999999\n", 0},
      {"fixed=1\n", 0},
      {"COUNT FIXED=1\n", 0},
      {"", 0},
      {"OK\n", 0},
      {"\xff\nFIXED=2\n", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(shortcut::parse_fixed_count(c.output), c.count) << c.output;
}

TEST_F(ShortcutTest, CreateWritesALauncherWhoseExecGivesBackThePathUnchanged) {
  CapturingSink sink;
  write_file(home / "Desktop" / "Vantorel.desktop", "[Desktop Entry]\nExec=/old/vantorel\n");
  const std::string target = hostile_target();

  auto result = run_async(shortcut::create_desktop_shortcut_for(target));
  ASSERT_TRUE(result.has_value()) << result.error().display_text();
  // The literals are split where a hex digit follows, because \x takes as many digits as it can:
  // \x9F directly before ar would swallow the a.
  EXPECT_EQ(*result, "Masa\xC3\xBC" "st\xC3\xBC k\xC4\xB1sayolu ba\xC5\x9F" "ar\xC4\xB1yla olu\xC5\x9Fturuldu!");

  const std::string file = read_file(desktop_file());
  EXPECT_TRUE(file.starts_with("[Desktop Entry]\n")) << file;
  EXPECT_EQ(raw_value(file, "Type"), "Application");
  EXPECT_EQ(raw_value(file, "Name"), "Vantorel");
  EXPECT_EQ(raw_value(file, "Comment"), "Vantorel - kick.com Canl\xC4\xB1 Yay\xC4\xB1n \xC4\xB0zleme St\xC3\xBC" "dyosu");
  const auto exec = raw_value(file, "Exec");
  ASSERT_TRUE(exec.has_value()) << file;
  EXPECT_EQ(exec_arguments(*exec), std::vector<std::string>{target}) << *exec;
  const auto path = raw_value(file, "Path");
  ASSERT_TRUE(path.has_value()) << file;
  // Path gets the key-file escapes alone, with no quoting and no doubled percent sign, so it is
  // decoded without exec_arguments.
  EXPECT_EQ(unescape_value(*path), fs::path(target).parent_path().string());
  // Only the desktop gets a launcher from the command.
  EXPECT_FALSE(fs::exists(apps_file()));
  expect_nothing_ran();

  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[0].target, vantorel::services::logging::kTargetShortcut);
  EXPECT_EQ(lines[0].message, "Masa\xC3\xBC" "st\xC3\xBC k\xC4\xB1sayolu olu\xC5\x9Fturuldu: " + target);
}

TEST_F(ShortcutTest, CreateWithABlankTargetFailsWithTheScriptsErrorText) {
  CapturingSink sink;
  auto result = run_async(shortcut::create_desktop_shortcut_for(" \t"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), AppError::Kind::General);
  // The line break at the end is part of the text and must survive into both the returned error
  // and the log line; the two differ in their opening words.
  const std::string script_error = "Hedef dosya yolu bulunamad\xC4\xB1\n";
  EXPECT_EQ(result.error().message(), "K\xC4\xB1sayol olu\xC5\x9Fturulamad\xC4\xB1: " + script_error);
  EXPECT_FALSE(fs::exists(desktop_file()));
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Error);
  EXPECT_EQ(lines[0].message, "Masa\xC3\xBC" "st\xC3\xBC k\xC4\xB1sayolu olu\xC5\x9Fturulamad\xC4\xB1: " + script_error);
}

TEST_F(ShortcutTest, RepairRewritesAStaleLauncherAndLeavesACorrectOneAlone) {
  const std::string target = hostile_target();
  // A correct launcher, made by the create command and moved to the applications folder.
  ASSERT_TRUE(run_async(shortcut::create_desktop_shortcut_for(target)).has_value());
  fs::create_directories(apps_file().parent_path());
  fs::rename(desktop_file(), apps_file());
  const std::string correct = read_file(apps_file());
  // Stale in Exec and lacking Path, with content that must survive: a leading comment and a second
  // group with its own Exec. The repair also has to understand the blanks around the equals sign.
  write_file(desktop_file(),
             "# mine\n[Desktop Entry]\nName=Vantorel\nExec = /old/place/vantorel\nIcon=vantorel\n"
             "[Desktop Action x]\nExec=/keep/me\n");

  // Made after the create command, so that command's log line is not counted below.
  CapturingSink sink;
  auto count = run_async(shortcut::repair_shortcuts_for(target, shortcut::kRepairTimeLimit));
  ASSERT_TRUE(count.has_value()) << count.error().display_text();
  EXPECT_EQ(*count, 1u);

  EXPECT_EQ(read_file(apps_file()), correct);
  const std::string repaired = read_file(desktop_file());
  EXPECT_TRUE(repaired.starts_with("# mine\n[Desktop Entry]\nName=Vantorel\n")) << repaired;
  EXPECT_EQ(exec_arguments(raw_value(repaired, "Exec").value_or("")), std::vector<std::string>{target});
  EXPECT_EQ(unescape_value(raw_value(repaired, "Path").value_or("")), fs::path(target).parent_path().string());
  EXPECT_NE(repaired.find("[Desktop Action x]\nExec=/keep/me\n"), std::string::npos) << repaired;
  expect_nothing_ran();

  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[0].target, vantorel::services::logging::kTargetShortcut);
  EXPECT_EQ(lines[0].message, "1 k\xC4\xB1sayol g\xC3\xBC" "ncel kurulum yoluna onar\xC4\xB1ld\xC4\xB1");

  // A second run finds both right.
  auto again = run_async(shortcut::repair_shortcuts_for(target, shortcut::kRepairTimeLimit));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);
}

TEST_F(ShortcutTest, RepairWithoutLaunchersCreatesAndLogsNothing) {
  CapturingSink sink;
  // A blank target is an error when creating but not here: the repair succeeds with a count of 0.
  for (const std::string& target : {std::string("/opt/vantorel/vantorel"), std::string("  ")}) {
    auto count = run_async(shortcut::repair_shortcuts_for(target, shortcut::kRepairTimeLimit));
    ASSERT_TRUE(count.has_value()) << count.error().display_text();
    EXPECT_EQ(*count, 0u);
  }
  EXPECT_FALSE(fs::exists(desktop_file()));
  EXPECT_FALSE(fs::exists(apps_file()));
  EXPECT_TRUE(sink.lines().empty());
}

TEST(ShortcutExecutable, IsTheRunningProgram) {
  auto exe = shortcut::current_executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
  // Compares the files themselves, not the spelling of the paths; on Linux this link leads to the
  // running program.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace

}  // namespace shortcut_test
