/*
 * Drives AppLogger against throwaway folders with a fixed clock, so that whole log lines can be
 * compared byte for byte. A record goes to app.log and to a bounded in-memory list, and app.log
 * becomes app.log.old once it grows past a size limit. The tests check those places together,
 * along with file modes and the fallback to standard error. The later tests use the page commands,
 * which find the logger through a global slot; their fixture resets that slot and the folder
 * opener after each test. One test runs the real process-wide setup.
 */
#include "services/logging/logging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "services/logging/targets.hpp"
#include "support/test_support.hpp"

namespace logging_test {

namespace fs = std::filesystem;
namespace logging = vantorel::services::logging;
using vantorel::core::FakeClock;
using vantorel::core::log::Level;

namespace {

// "Günlük kayıtları temizlendi."
constexpr std::string_view kClearedText = "G\xc3\xbcnl\xc3\xbck kay\xc4\xb1tlar\xc4\xb1 temizlendi.";
// "=== Vantorel v<version> Günlük Kaydı Başlatıldı ==="
constexpr std::string_view kBannerText =
    "=== Vantorel v" VANTOREL_VERSION " G\xc3\xbcnl\xc3\xbck Kayd\xc4\xb1 Ba\xc5\x9f"
    "lat\xc4\xb1ld\xc4\xb1 ===";
// Only this start is compared, since the rest of the message depends on the system's error text.
constexpr std::string_view kIoPrefix = "Dosya G/\xc3\x87 hatas\xc4\xb1: ";

// 2025-01-31 23:59:59.007 UTC
const auto kKnownTime = std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + std::chrono::hours{23} +
                        std::chrono::minutes{59} + std::chrono::seconds{59} + std::chrono::milliseconds{7};
// kKnownTime as it appears in a line, with milliseconds padded to three digits (7 becomes 007) and
// the blank that follows the bracket. It matches because the fixture sets TZ to UTC.
constexpr std::string_view kTime = "[2025-01-31 23:59:59.007] ";
// 5 MiB, that is 5 * 1024 * 1024 bytes. A file of exactly this size is still kept; one byte more
// rotates it.
constexpr std::uintmax_t kThreshold = 5'242'880;

// Gives a test its own folder. Declare it before the logger that writes there, so that the logger
// is destroyed first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vantorel-logging-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Two owners of one path would let the first destructor delete the folder while the other still
  // uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as empty text, so comparing with "" alone does not prove that
// the file exists.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream closes on return, so sizes read afterwards include all of the text.
void write_all(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file of `size` bytes made of newline-terminated filler lines.
void write_filler(const fs::path& path, std::uintmax_t size) {
  std::string text(size, 'x');
  // Puts a line feed at index 99, 199 and so on, and then on the last byte: 250 bytes get them at
  // 99, 199 and 249. The closing one matters because the logger's next line must start on a line
  // of its own for last_line to find it.
  for (std::size_t i = 99; i < text.size(); i += 100) text[i] = '\n';
  if (!text.empty()) text.back() = '\n';
  write_all(path, text);
}

// Returns 0 when stat fails, which cannot equal the 0600 or 0700 the tests expect. The mask keeps
// the permission bits and drops the file type.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string last_line(const std::string& text) {
  if (text.empty()) return {};
  // Starts the search before the final line feed, which would otherwise be found first. For
  // "a\nbc\n" it starts at index 3, finds the feed at 1 and returns "bc\n". The text is expected
  // to end in a line feed.
  const auto start = text.rfind('\n', text.size() - 2);
  return start == std::string::npos ? text : text.substr(start + 1);
}

class LoggingTest : public ::testing::Test {
 protected:
  // Keeps the expected times independent of the machine's zone. tzset makes the C library take up
  // the new value.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  fs::path log_file() const { return dir_.path() / "app.log"; }
  fs::path old_file() const { return dir_.path() / "app.log.old"; }

  TempDir dir_;
  // The tests do not advance this clock, so lines written through it all carry the time in kTime.
  FakeClock clock_{kKnownTime};
};

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied before setenv can invalidate the pointer from getenv.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  // Empty when the variable was not set, which tells the destructor to remove it rather than set
  // it to empty text.
  std::optional<std::string> old_;
};

// Level names are padded to five characters so that the columns line up. The "boom {} %s" row
// shows that a message handed to log is plain text and not a format string.
TEST_F(LoggingTest, LineLayoutIsExact) {
  struct Case {
    Level level;
    std::string_view target;
    std::string_view message;
    std::string_view line;
    std::string_view listed;
  };
  const Case cases[] = {
      {Level::Info, logging::kTargetPolling, "msg",
       "[2025-01-31 23:59:59.007] [INFO ] [vantorel_lib::services::polling] msg\n",
       "[2025-01-31 23:59:59.007] [INFO ] [vantorel_lib::services::polling] msg"},
      {Level::Warn, logging::kTargetConfig, "uyar\xc4\xb1",
       "[2025-01-31 23:59:59.007] [WARN ] [vantorel_lib::services::config] uyar\xc4\xb1\n",
       "[2025-01-31 23:59:59.007] [WARN ] [vantorel_lib::services::config] uyar\xc4\xb1"},
      {Level::Error, logging::kTargetLib, "boom {} %s",
       "[2025-01-31 23:59:59.007] [ERROR] [vantorel_lib] boom {} %s\n",
       "[2025-01-31 23:59:59.007] [ERROR] [vantorel_lib] boom {} %s"},
      // A platform component's own target is kept as given; an empty message
      // still has the blank in the file, which the list drops.
      {Level::Info, "webkit", "", "[2025-01-31 23:59:59.007] [INFO ] [webkit] \n",
       "[2025-01-31 23:59:59.007] [INFO ] [webkit]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    // A new folder for each row, so the file and the list hold exactly one record.
    TempDir dir;
    logging::AppLogger logger(dir.path(), clock_);
    logger.log(c.level, c.target, c.message);
    EXPECT_EQ(read_all(dir.path() / "app.log"), c.line);
    EXPECT_EQ(logger.recent_lines(), std::vector<std::string>{std::string(c.listed)});
  }
}

// Only the list entry is trimmed, and only at its end, white space outside ASCII included. The
// file gets the message as given plus the logger's own line feed.
TEST_F(LoggingTest, TrailingWhiteSpaceReachesTheFileButNotTheList) {
  struct Case {
    std::string_view message;
    std::string_view kept;
  };
  const Case cases[] = {
      {"done\n", "done"},
      {"done \t\r\n", "done"},
      {"done\xc2\xa0\xe3\x80\x80", "done"},  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"  inner  space kept", "  inner  space kept"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    logging::AppLogger logger(dir.path(), clock_);
    logger.log(Level::Info, logging::kTargetSound, c.message);
    const std::string prefix = std::string(kTime) + "[INFO ] [vantorel_lib::services::sound] ";
    EXPECT_EQ(read_all(dir.path() / "app.log"), prefix + std::string(c.message) + "\n");
    EXPECT_EQ(logger.recent_lines(), std::vector<std::string>{prefix + std::string(c.kept)});
  }
}

TEST_F(LoggingTest, MessageEndingInLineFeedGivesTwoLineFeedsInTheFile) {
  logging::AppLogger logger(dir_.path(), clock_);
  logger.log(Level::Warn, logging::kTargetChat, "a\n");
  const std::string file = read_all(log_file());
  // Stops here on a short file, because size() - 3 is unsigned and would wrap round to a huge
  // offset.
  ASSERT_GE(file.size(), 3u);
  EXPECT_EQ(file.substr(file.size() - 3), "a\n\n");
  ASSERT_EQ(logger.recent_lines().size(), 1u);
  EXPECT_EQ(logger.recent_lines()[0].back(), 'a');
}

TEST_F(LoggingTest, ListKeepsTheLatest200OldestFirst) {
  logging::AppLogger logger(dir_.path(), clock_);
  // One record more than the list can hold, so exactly one has to drop out.
  for (int i = 1; i <= 201; ++i) logger.log(Level::Info, logging::kTargetPolling, fmt::format("record {}", i));
  const auto lines = logger.recent_lines();
  ASSERT_EQ(lines.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    // Record 1 was pushed out, so index 0 holds record 2 and index 199 holds record 201.
    ASSERT_EQ(lines[i], std::string(kTime) + fmt::format("[INFO ] [vantorel_lib::services::polling] record {}", i + 2));
  }
  // The file keeps every record.
  const std::string file = read_all(log_file());
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 201);
}

TEST_F(LoggingTest, DebugAndTraceChangeNothing) {
  logging::AppLogger logger(dir_.path(), clock_);
  for (Level level : {Level::Error, Level::Warn, Level::Info}) EXPECT_TRUE(logger.enabled(level, "x"));
  for (Level level : {Level::Debug, Level::Trace}) {
    EXPECT_FALSE(logger.enabled(level, "x"));
    // Calls log directly, without asking enabled first, to show that log itself drops these
    // levels.
    logger.log(level, logging::kTargetLib, "hidden");
  }
  EXPECT_EQ(read_all(log_file()), "");
  EXPECT_TRUE(logger.recent_lines().empty());
}

TEST_F(LoggingTest, FacadeRoutesInfoAndAboveToTheLogger) {
  logging::AppLogger logger(dir_.path(), clock_);
  vantorel::core::log::replace_for_tests(&logger, Level::Info);
  vantorel::core::log::info(logging::kTargetShortcut, "kısayol {}", 3);
  vantorel::core::log::debug(logging::kTargetShortcut, "not this");
  // The logger is a local object, so it must be taken out of the facade before it is destroyed, or
  // later log calls would use a dangling pointer.
  vantorel::core::log::replace_for_tests(nullptr, Level::Info);
  EXPECT_EQ(read_all(log_file()),
            std::string(kTime) + "[INFO ] [vantorel_lib::services::shortcut] k\xc4\xb1sayol 3\n");
}

// The check at start happens in the constructor, and the test logs nothing itself. The older
// generation written beforehand shows the outcome: it survives when nothing rotates and is
// replaced when something does.
TEST_F(LoggingTest, RotationAtStartOnlyAboveTheThreshold) {
  struct Case {
    std::uintmax_t size;
    bool rotates;
  };
  for (const Case c : {Case{kThreshold, false}, Case{kThreshold + 1, true}}) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const fs::path log = dir.path() / "app.log";
    const fs::path old = dir.path() / "app.log.old";
    write_filler(log, c.size);
    write_all(old, "older generation\n");
    {
      // The sizes are checked while the logger is alive, so an empty app.log here is the fresh
      // file it opened after rotating.
      logging::AppLogger logger(dir.path(), clock_);
      if (c.rotates) {
        EXPECT_EQ(fs::file_size(old), c.size);
        EXPECT_EQ(fs::file_size(log), 0u);
      } else {
        EXPECT_EQ(read_all(old), "older generation\n");
        EXPECT_EQ(fs::file_size(log), c.size);
      }
    }
  }
}

// During logging the size is checked after the write, so the line that passes the limit is the
// last one in app.log.old and app.log starts again empty.
TEST_F(LoggingTest, TheLineThatCrossesTheThresholdEndsTheOldGeneration) {
  const std::string line1 = std::string(kTime) + "[INFO ] [vantorel_lib::services::player] first\n";
  const std::string line2 = std::string(kTime) + "[INFO ] [vantorel_lib::services::player] second\n";
  struct Case {
    std::uintmax_t prefill;
    bool first_rotates;  // otherwise the second line crosses
  };
  // Landing exactly on the threshold does not rotate; one byte beyond does.
  for (const Case c : {Case{kThreshold - line1.size(), false}, Case{kThreshold - line1.size() + 1, true}}) {
    SCOPED_TRACE(c.prefill);
    TempDir dir;
    const fs::path log = dir.path() / "app.log";
    const fs::path old = dir.path() / "app.log.old";
    write_filler(log, c.prefill);
    logging::AppLogger logger(dir.path(), clock_);

    logger.log(Level::Info, logging::kTargetPlayer, "first");
    if (c.first_rotates) {
      EXPECT_EQ(last_line(read_all(old)), line1);
      EXPECT_EQ(read_all(log), "");
      logger.log(Level::Info, logging::kTargetPlayer, "second");
      EXPECT_EQ(read_all(log), line2);
    } else {
      EXPECT_FALSE(fs::exists(old));
      EXPECT_EQ(fs::file_size(log), kThreshold);
      logger.log(Level::Info, logging::kTargetPlayer, "second");
      EXPECT_EQ(last_line(read_all(old)), line2);
      // The second line is 74 bytes, so the old generation ends at 5,242,954 bytes: a file may
      // pass the limit by the length of its last line.
      EXPECT_EQ(fs::file_size(old), kThreshold + line2.size());
      EXPECT_EQ(read_all(log), "");
    }
    EXPECT_EQ(mode_of(old), 0600u);
  }
}

// Clearing empties the current file and the list, then records itself in both. It is not a
// rotation, so app.log.old must come through unchanged.
TEST_F(LoggingTest, ClearKeepsTheOldGenerationAndLeavesOnlyTheClearingLine) {
  write_all(old_file(), "older generation\n");
  logging::AppLogger logger(dir_.path(), clock_);
  logger.log(Level::Info, logging::kTargetPolling, "one");
  logger.log(Level::Error, logging::kTargetPolling, "two");

  logger.clear();

  const std::string cleared = std::string(kTime) + "[INFO ] [vantorel_lib::services::logging] " + std::string(kClearedText);
  EXPECT_EQ(read_all(old_file()), "older generation\n");
  EXPECT_EQ(read_all(log_file()), cleared + "\n");
  EXPECT_EQ(logger.recent_lines(), std::vector<std::string>{cleared});
  EXPECT_EQ(mode_of(log_file()), 0600u);

  // The new file is the logger's file from now on.
  logger.log(Level::Info, logging::kTargetPolling, "three");
  EXPECT_EQ(read_all(log_file()),
            cleared + "\n" + std::string(kTime) + "[INFO ] [vantorel_lib::services::polling] three\n");
  EXPECT_EQ(logger.recent_lines().size(), 2u);
}

TEST_F(LoggingTest, WithoutAFileTheListStillFills) {
  fs::create_directory(log_file());  // open for writing fails on a directory, even for root
  logging::AppLogger logger(dir_.path(), clock_);
  logger.log(Level::Info, logging::kTargetLib, "a");
  logger.log(Level::Warn, logging::kTargetLib, "b");
  logger.flush();
  // The first line says where the lines go instead.
  const auto lines = logger.recent_lines();
  // Two records were logged, and the logger's own warning about the file stands in front of them.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(std::string(kTime) + "[WARN ] [vantorel_lib::services::logging] ")) << lines[0];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{std::string(kTime) + "[INFO ] [vantorel_lib] a",
                                      std::string(kTime) + "[WARN ] [vantorel_lib] b"}));
  EXPECT_TRUE(fs::is_directory(log_file()));

  // Clearing cannot make a file either, but the list starts over with the clearing line.
  logger.clear();
  // The earlier warning is gone as well; clearing does not add it again.
  ASSERT_EQ(logger.recent_lines().size(), 1u);
  EXPECT_TRUE(logger.recent_lines()[0].ends_with(kClearedText));
}

// What stands at app.log when it is not a regular file of its own is never
// waited on (a FIFO), written through (a link) or replaced: the lines go to
// the standard error stream, the first of them saying why.
TEST_F(LoggingTest, AnAppLogThatIsNoRegularFileSendsTheLinesToStandardError) {
  enum class Hostile { Fifo, Link, Folder };
  // The FIFO last: where the logger still opened it, the run ends there.
  const std::pair<Hostile, const char*> cases[] = {
      {Hostile::Link, "link to a file elsewhere"}, {Hostile::Folder, "folder"}, {Hostile::Fifo, "FIFO"}};
  for (const auto& [kind, label] : cases) {
    SCOPED_TRACE(label);
    TempDir dir;
    const fs::path log = dir.path() / "app.log";
    const fs::path outside = dir.path() / "outside.txt";
    write_all(outside, "elsewhere\n");
    switch (kind) {
      case Hostile::Fifo: ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); break;
      case Hostile::Link: fs::create_symlink(outside, log); break;
      case Hostile::Folder: fs::create_directory(log); break;
    }

    // Capturing starts before the logger is built, so a note written while opening is caught too.
    testing::internal::CaptureStderr();
    // Optional, so that it can be built inside the timed call and still be used after it.
    std::optional<logging::AppLogger> logger;
    // Opening a FIFO for writing normally blocks until somebody reads from it. The limit turns
    // such a wait into a failure instead of a hung run.
    vantorel::test::run_with_time_limit(std::chrono::seconds(20), std::string("opening app.log as a ") + label,
                                        [&] { logger.emplace(dir.path(), clock_); });
    logger->log(Level::Info, logging::kTargetLib, "a line");
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string note_start = std::string(kTime) + "[WARN ] [vantorel_lib::services::logging] ";
    const std::string line = std::string(kTime) + "[INFO ] [vantorel_lib] a line";
    const auto lines = logger->recent_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(note_start)) << lines[0];
    EXPECT_NE(lines[0].find(log.string()), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], line);
    // Standard error must hold the same two lines as the list, in the same order and with nothing
    // else.
    EXPECT_EQ(err, lines[0] + "\n" + line + "\n");

    EXPECT_EQ(read_all(outside), "elsewhere\n");
    // symlink_status looks at the entry itself. Plain status would follow the link and report the
    // regular file behind it.
    const auto status = fs::symlink_status(log);
    switch (kind) {
      case Hostile::Fifo: EXPECT_TRUE(fs::is_fifo(status)); break;
      case Hostile::Link: EXPECT_TRUE(fs::is_symlink(status)); break;
      case Hostile::Folder: EXPECT_TRUE(fs::is_directory(status)); break;
    }
  }
}

TEST_F(LoggingTest, FilesArePrivateAndTheFolderIsCreated) {
  // A missing folder with missing parents is created; the folder itself is 0700.
  const fs::path nested = dir_.path() / "share" / "Vantorel";
  {
    logging::AppLogger logger(nested, clock_);
    logger.log(Level::Info, logging::kTargetLib, "x");
    EXPECT_EQ(logger.log_dir(), nested);
  }
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(nested / "app.log"), 0600u);

  // An app.log left with a wider mode is narrowed when opened, and so is one rotated at start.
  for (std::uintmax_t size : {std::uintmax_t{10}, kThreshold + 1}) {
    TempDir dir;
    write_filler(dir.path() / "app.log", size);
    ::chmod((dir.path() / "app.log").c_str(), 0644);
    logging::AppLogger logger(dir.path(), clock_);
    EXPECT_EQ(mode_of(dir.path() / "app.log"), 0600u);
    if (size > kThreshold) {
      EXPECT_EQ(mode_of(dir.path() / "app.log.old"), 0600u);
    }
  }
}

TEST_F(LoggingTest, ConcurrentLinesStayWhole) {
  logging::AppLogger logger(dir_.path(), clock_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. The logger can be
    // captured by reference because the threads are joined before it goes out of scope.
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 100; ++i) logger.log(Level::Info, logging::kTargetHlsPipe, fmt::format("t{} i{}", t, i));
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream file(read_all(log_file()));
  std::string line;
  int count = 0;
  while (std::getline(file, line)) {
    ++count;
    // If two threads' output mixed within a line, some line would lack this start or the count
    // below would not be 400.
    EXPECT_TRUE(line.starts_with(std::string(kTime) + "[INFO ] [vantorel_lib::services::hls_pipe] t")) << line;
  }
  EXPECT_EQ(count, 400);
  // The list keeps to its limit of 200 under concurrent use, while the file holds all 4 * 100
  // records.
  EXPECT_EQ(logger.recent_lines().size(), 200u);
}

// The page commands reach the logger through the global slot.
class LogCommandsTest : public LoggingTest {
 protected:
  // The slot holds a plain pointer to a logger local to the test, so it is cleared before another
  // test can reach it. The default opener is put back for the same reason: both settings are
  // global.
  void TearDown() override {
    logging::set_app_logger_for_tests(nullptr);
    logging::set_folder_opener_for_tests(std::string(logging::kDefaultFolderOpener));
  }
};

TEST_F(LogCommandsTest, WithoutALoggerListAndClearDoNothing) {
  logging::set_app_logger_for_tests(nullptr);
  EXPECT_TRUE(logging::get_recent_logs().empty());
  // With no logger installed this must simply return, and it must not bring one into being, as the
  // second empty list shows.
  logging::clear_logs();
  EXPECT_TRUE(logging::get_recent_logs().empty());
}

TEST_F(LogCommandsTest, ClearAndListGoToTheInstalledLogger) {
  logging::AppLogger logger(dir_.path(), clock_);
  logging::set_app_logger_for_tests(&logger);
  logger.log(Level::Info, logging::kTargetLib, "a");
  EXPECT_EQ(logging::get_recent_logs(), logger.recent_lines());
  logging::clear_logs();
  const auto lines = logging::get_recent_logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(kClearedText));
}

TEST_F(LogCommandsTest, OpenLogsDirStartsTheOpenerWithTheFolderAlone) {
  // The fake opener reports its arguments, whether it leads its own process
  // group and where its stdin comes from, through a FIFO the test reads.
  const fs::path fifo = dir_.path() / "report";
  // The script's redirection blocks until the test opens the FIFO for reading, which happens after
  // open_logs_dir has returned. The test therefore also depends on that call not waiting for the
  // opener to finish.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path opener = dir_.path() / "fake-opener";
  // Field 5 of /proc/<pid>/stat is the process group, and it equals the pid when the process leads
  // its own group. Splitting at blanks works only while the script's file name has none, because
  // that name is field 2.
  write_all(opener,
            "#!/bin/sh\n"
            "{ echo \"$#\"; printf '%s\\n' \"$1\"; [ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo own-group;"
            " readlink /proc/$$/fd/0; } > '" +
                fifo.string() + "'\n");
  ::chmod(opener.c_str(), 0700);

  // The blank shows that the path arrives as one argument: had a shell split it, the reported
  // count would be 2.
  const fs::path folder = dir_.path() / "with space";
  logging::AppLogger logger(folder, clock_);
  logging::set_app_logger_for_tests(&logger);
  logging::set_folder_opener_for_tests(opener.string());

  auto result = logging::open_logs_dir();
  ASSERT_TRUE(result.has_value()) << result.error().display_text();
  EXPECT_EQ(*result, folder.string());

  // With O_NONBLOCK this open returns at once even if the script has not reached its redirection
  // yet.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string report;
  // poll waits until the script has written or closed its end. A negative read adds nothing and
  // goes round to poll again, while 0 means that the report is complete.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Only a guard against a hang if the opener never writes.
    ASSERT_GT(::poll(&p, 1, 30'000), 0);
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      report.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;  // the opener closed its end
    }
  }
  ::close(fd);
  // One argument, the folder itself, leadership of its own group, and /dev/null as standard input.
  EXPECT_EQ(report, "1\n" + folder.string() + "\nown-group\n/dev/null\n");
}

TEST_F(LogCommandsTest, OpenLogsDirFailsWithIoWhenTheOpenerCannotStart) {
  logging::AppLogger logger(dir_.path(), clock_);
  logging::set_app_logger_for_tests(&logger);
  // Covers both ways of naming a program: a bare name, which has to be searched for, and a full
  // path.
  for (const std::string& program : std::vector<std::string>{"vantorel-no-such-opener", (dir_.path() / "missing").string()}) {
    logging::set_folder_opener_for_tests(program);
    auto result = logging::open_logs_dir();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), vantorel::core::AppError::Kind::Io);
    EXPECT_TRUE(result.error().display_text().starts_with(kIoPrefix)) << result.error().display_text();
    // Comparing error codes compares the category as well as the number, so ENOENT in the system
    // category would not match.
    EXPECT_EQ(result.error().io_code(), std::error_code(ENOENT, std::generic_category()));
  }
}

TEST_F(LogCommandsTest, OpenLogsDirWithoutALoggerUsesTheDataFolder) {
  logging::set_app_logger_for_tests(nullptr);
  // A program that takes any argument and exits at once, so no file manager is opened.
  logging::set_folder_opener_for_tests("true");
  // A base folder name that is not valid UTF-8 comes back with U+FFFD.
  const fs::path base = dir_.path() / "data\xff";
  ScopedEnv xdg("XDG_DATA_HOME", base.string());
  auto result = logging::open_logs_dir();
  ASSERT_TRUE(result.has_value()) << result.error().display_text();
  // Only the returned text has the replacement character. The folder on disk keeps the raw byte
  // 0xff, which is why the checks below go through base.
  EXPECT_EQ(*result, dir_.path().string() + "/data\xef\xbf\xbd/Vantorel");
  EXPECT_TRUE(fs::is_directory(base / "Vantorel"));
  EXPECT_EQ(mode_of(base / "Vantorel"), 0700u);
}

// init_logger installs a process-wide logger for good, so only this test calls it.
TEST_F(LogCommandsTest, InitLoggerRotatesThenWritesTheBanner) {
  ScopedEnv xdg("XDG_DATA_HOME", dir_.path().string());
  const fs::path folder = dir_.path() / "Vantorel";
  fs::create_directory(folder);
  // One byte over the limit, so the setup has to rotate before the banner is written.
  write_filler(folder / "app.log", kThreshold + 1);

  logging::init_logger();
  logging::AppLogger* logger = logging::app_logger();
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(vantorel::core::log::installed(), logger);
  EXPECT_EQ(vantorel::core::log::max_level(), Level::Info);
  EXPECT_EQ(logger->log_dir(), folder);

  EXPECT_EQ(fs::file_size(folder / "app.log.old"), kThreshold + 1);
  const std::string file = read_all(folder / "app.log");
  // The time is left out because init_logger is not given the test's clock.
  const std::string tail = "] [INFO ] [vantorel_lib::services::logging] " + std::string(kBannerText) + "\n";
  // A single line feed shows that the banner is alone in the new file and none of the filler was
  // carried over.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1);
  EXPECT_TRUE(file.ends_with(tail)) << file;
  ASSERT_EQ(logging::get_recent_logs().size(), 1u);

  // Detaches the facade, so that messages from later tests do not go to a logger whose folder has
  // been removed.
  vantorel::core::log::replace_for_tests(nullptr, Level::Info);
}

}  // namespace

}  // namespace logging_test
