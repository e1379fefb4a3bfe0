#pragma once

// The application logger: every Error, Warn and Info record becomes one line
// appended to app.log in the log folder and kept in a list of the most recent
// 200 lines for the page. app.log is rotated to app.log.old once it grows past
// 5,242,880 bytes. One logger is created at start and lives until exit.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

namespace vantorel::services::logging {

// Name of the per-user application folder that holds the log (and config).
inline constexpr std::string_view kLogFileName = "app.log";
inline constexpr std::string_view kOldLogFileName = "app.log.old";
// app.log is rotated when its size is greater than this.
inline constexpr std::uintmax_t kRotateAboveBytes = 5'242'880;
inline constexpr std::size_t kRecentLinesCapacity = 200;
// The program that shows a folder in the desktop's file manager.
inline constexpr std::string_view kDefaultFolderOpener = "xdg-open";

class AppLogger final : public core::log::Sink {
 public:
  // Creates the folder if needed, rotates an oversized app.log and opens
  // app.log for appending. Nothing here fails: when app.log cannot be opened
  // as a regular file of its own (a FIFO, a link or a folder stands there, or
  // the folder is read-only), the lines go to the standard error stream
  // instead, the first of them saying so, and the logger still keeps the
  // recent lines. The same holds when a new app.log cannot be opened later.
  explicit AppLogger(std::filesystem::path log_dir, const core::Clock& clock = core::system_clock());
  ~AppLogger() override;

  AppLogger(const AppLogger&) = delete;
  AppLogger& operator=(const AppLogger&) = delete;

  const std::filesystem::path& log_dir() const { return log_dir_; }
  // Copy of the recent lines, oldest first, each without trailing white space.
  std::vector<std::string> recent_lines() const;
  // Empties the list, starts a new empty app.log (app.log.old stays) and
  // records the clearing line.
  void clear();

  bool enabled(core::log::Level level, std::string_view target) const override;
  void log(core::log::Level level, std::string_view target, std::string_view message) override;
  // Every line is written straight through; this only waits for a write in progress.
  void flush() override;

 private:
  std::string format_line(core::log::Level level, std::string_view target, std::string_view message) const;
  void remember(std::string line);
  // Writes the line; the error when app.log was lost just now (at a rotation)
  // and the lines go to the standard error stream from now on.
  std::error_code write_to_file(std::string_view line);
  void say_log_goes_to_stderr(std::error_code why);

  const core::Clock& clock_;
  const std::filesystem::path log_dir_;
  const std::filesystem::path log_path_;
  const std::filesystem::path old_path_;

  // The two locks are never held together: the list's first, then the file's.
  mutable std::mutex recent_mutex_;
  std::vector<std::string> recent_;  // ring of kRecentLinesCapacity slots
  std::size_t recent_head_ = 0;      // index of the oldest line
  std::size_t recent_count_ = 0;

  mutable std::mutex file_mutex_;
  static constexpr int kStderr = 2;
  int fd_ = -1;  // app.log opened for appending, kStderr without it, -1 once closed
};

// The log folder: the per-user data folder joined with "Vantorel".
std::filesystem::path default_log_dir();

// Creates and installs the process-wide logger (level Info) and logs the start
// banner. Only the first call does anything; the logger is never freed.
void init_logger();

// The installed application logger, or nullptr.
AppLogger* app_logger();

// Page commands.
// Clears the recent lines and app.log; does nothing without a logger.
void clear_logs();
// The recent lines, oldest first; empty without a logger.
std::vector<std::string> get_recent_logs();
// Shows the log folder in the file manager (not waited for) and returns the
// folder as UTF-8 text; Io when the file manager cannot be started.
core::Result<std::string> open_logs_dir();

// Test hooks: point the global slot at another logger (or nullptr), and start
// `program` instead of the file manager.
void set_app_logger_for_tests(AppLogger* logger);
void set_folder_opener_for_tests(std::string program);

}  // namespace vantorel::services::logging
