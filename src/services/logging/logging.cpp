/*
 * Formats each accepted record once, stores it in a ring of recent lines and appends it to
 * app.log, falling back to standard error when the file cannot be opened. The ring and the
 * descriptor have a mutex each, and log() takes them one after the other. A lost file is returned
 * as an error code and reported only after the file lock is released, because the report is itself
 * a log line. The free functions reach the logger through a global slot that init_logger fills.
 */
#include "services/logging/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <expected>
#include <system_error>
#include <utility>

#include "core/file_io.hpp"
#include "core/process.hpp"
#include "core/unicode.hpp"
#include "core/version.hpp"
#include "platform/known_folders.hpp"
#include "services/logging/targets.hpp"

namespace vantorel::services::logging {

namespace {

constexpr mode_t kFileMode = 0600;

constexpr std::string_view kStartBanner = "=== Vantorel v" VANTOREL_VERSION " Günlük Kaydı Başlatıldı ===";
constexpr std::string_view kClearedMessage = "Günlük kayıtları temizlendi.";
constexpr std::string_view kStderrMessage = "Günlük dosyası açılamadı ({}): {}. Kayıtlar standart hata akışına yazılıyor.";

// Guards the pointer, not the logger behind it: callers use the logger after the lock is released,
// so it must outlive them.
std::mutex g_slot_mutex;
AppLogger* g_logger = nullptr;

std::mutex g_opener_mutex;
std::string g_folder_opener(kDefaultFolderOpener);

// Opens `path` for appending, creating it when missing, as the program opens
// its own files: without blocking (a FIFO would wait for a reader), without
// following a link, and only when a regular file stands there. The descriptor,
// or the reason there is none.
std::expected<int, std::error_code> open_for_append(const std::filesystem::path& path, bool truncate) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW;
  if (truncate) flags |= O_TRUNC;
  const auto fd = core::open_regular_file(path, flags, kFileMode);
  if (fd) ::fchmod(*fd, kFileMode);  // an older app.log may have been created wider
  return fd;
}

// app.log becomes app.log.old, replacing the older generation. Failures are ignored.
void rotate(const std::filesystem::path& log_path, const std::filesystem::path& old_path) {
  // The mode is set only after a successful rename. If the rename fails, app.log stays in place,
  // is reopened for appending, and the next line tries the rotation again.
  if (::rename(log_path.c_str(), old_path.c_str()) == 0) ::chmod(old_path.c_str(), kFileMode);
}

}  // namespace

// The clock is held by reference and must outlive the logger. The paths are built from the member
// log_dir_, which is declared before them and so is already set when the parameter has been moved
// from.
AppLogger::AppLogger(std::filesystem::path log_dir, const core::Clock& clock)
    : clock_(clock),
      log_dir_(std::move(log_dir)),
      log_path_(log_dir_ / kLogFileName),
      old_path_(log_dir_ / kOldLogFileName),
      recent_(kRecentLinesCapacity) {
  (void)core::create_private_dir(log_dir_);  // failures are ignored
  struct stat st {};
  // lstat does not follow a link, so only a regular file is rotated; anything else is left for the
  // open below to refuse. A file of exactly 5,242,880 bytes stays, one byte more rotates it.
  if (::lstat(log_path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > kRotateAboveBytes) {
    rotate(log_path_, old_path_);
  }
  const auto opened = open_for_append(log_path_, false);
  if (opened) {
    fd_ = *opened;
  } else {
    // Set before the report, which travels through log() and write_to_file() and would be dropped
    // while fd_ is still -1.
    fd_ = kStderr;
    say_log_goes_to_stderr(opened.error());
  }
}

AppLogger::~AppLogger() {
  std::lock_guard lock(file_mutex_);
  if (fd_ >= 0 && fd_ != kStderr) ::close(fd_);
  fd_ = -1;
}

// Must be called without file_mutex_ held, since log() locks it again. The nesting ends after one
// level: with fd_ at kStderr, write_to_file returns no error.
void AppLogger::say_log_goes_to_stderr(std::error_code why) {
  log(core::log::Level::Warn, kTargetLogging, fmt::format(kStderrMessage, log_path_.string(), why.message()));
}

std::vector<std::string> AppLogger::recent_lines() const {
  std::lock_guard lock(recent_mutex_);
  std::vector<std::string> out;
  out.reserve(recent_count_);
  // With a full ring and the head at 3, this reads slots 3 to 199 and then 0 to 2.
  for (std::size_t i = 0; i < recent_count_; ++i) out.push_back(recent_[(recent_head_ + i) % kRecentLinesCapacity]);
  return out;
}

void AppLogger::clear() {
  {
    std::lock_guard lock(recent_mutex_);
    // Swapping with a temporary releases each line's memory, which clear() on the string need not
    // do; the vector keeps its 200 slots.
    for (auto& line : recent_) std::string().swap(line);
    recent_head_ = 0;
    recent_count_ = 0;
  }
  std::error_code lost;
  {
    // This block ends before log() is called below, because log() takes the same non-recursive
    // mutex.
    std::lock_guard lock(file_mutex_);
    const bool had_file = fd_ >= 0 && fd_ != kStderr;
    if (had_file) ::close(fd_);
    ::unlink(log_path_.c_str());
    // Truncating also empties the old file when the unlink failed. After a successful unlink a
    // link or FIFO no longer blocks the name, so clearing can bring file logging back.
    const auto opened = open_for_append(log_path_, true);
    fd_ = opened ? *opened : kStderr;
    if (!opened && had_file) lost = opened.error();  // said at start when there was no file then either
  }
  log(core::log::Level::Info, kTargetLogging, kClearedMessage);
  if (lost) say_log_goes_to_stderr(lost);
}

bool AppLogger::enabled(core::log::Level level, std::string_view) const {
  return level == core::log::Level::Error || level == core::log::Level::Warn || level == core::log::Level::Info;
}

void AppLogger::log(core::log::Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  try {
    std::string line = format_line(level, target, message);
    // Stored before the file is touched, so the recent list has the line even when the write
    // fails.
    remember(std::string(core::unicode::trim_end(line)));
    if (const std::error_code lost = write_to_file(line)) say_log_goes_to_stderr(lost);
  } catch (...) {
    // Logging never reports; a line that cannot even be built is lost.
  }
}

void AppLogger::flush() { std::lock_guard lock(file_mutex_); }

std::string AppLogger::format_line(core::log::Level level, std::string_view target, std::string_view message) const {
  return fmt::format("[{}] [{:<5}] [{}] {}\n", core::format_local_time(clock_.now(), "%Y-%m-%d %H:%M:%S%.3f"),
                     core::log::level_name(level), target, message);
}

void AppLogger::remember(std::string line) {
  std::lock_guard lock(recent_mutex_);
  // While the ring fills, the head stays at 0 and line number 6 lands in slot 5. Once full, the
  // oldest slot is overwritten and the head moves on, so slot 199 is followed by 0.
  if (recent_count_ < kRecentLinesCapacity) {
    recent_[(recent_head_ + recent_count_) % kRecentLinesCapacity] = std::move(line);
    ++recent_count_;
  } else {
    recent_[recent_head_] = std::move(line);
    recent_head_ = (recent_head_ + 1) % kRecentLinesCapacity;
  }
}

std::error_code AppLogger::write_to_file(std::string_view line) {
  std::lock_guard lock(file_mutex_);
  if (fd_ < 0) return {};
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A write may take only part of the line, so the loop continues from the first unwritten byte;
    // an interrupted call is repeated.
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the rest of this line is lost
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fd_ == kStderr) return {};
  struct stat st {};
  // Checked after the write, so the line that crosses the limit stays whole in the old file, which
  // may exceed the limit by that line.
  if (::fstat(fd_, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kRotateAboveBytes) {
    ::close(fd_);
    rotate(log_path_, old_path_);
    const auto opened = open_for_append(log_path_, false);
    fd_ = opened ? *opened : kStderr;
    if (!opened) return opened.error();
  }
  return {};
}

std::filesystem::path default_log_dir() { return platform::app_data_dir(platform::kAppFolderName); }

void init_logger() {
  static std::once_flag once;
  // Lives until the process ends; kept here even when tests repoint the slot.
  [[maybe_unused]] static AppLogger* volatile process_logger = nullptr;
  // Concurrent callers wait here until the first has finished. The logger is installed before the
  // banner is logged, so the banner reaches it.
  std::call_once(once, [] {
    auto* logger = new AppLogger(default_log_dir());
    process_logger = logger;
    core::log::install(logger, core::log::Level::Info);
    {
      std::lock_guard lock(g_slot_mutex);
      g_logger = logger;
    }
    core::log::info(kTargetLogging, "{}", kStartBanner);
  });
}

AppLogger* app_logger() {
  std::lock_guard lock(g_slot_mutex);
  return g_logger;
}

void set_app_logger_for_tests(AppLogger* logger) {
  std::lock_guard lock(g_slot_mutex);
  g_logger = logger;
}

void set_folder_opener_for_tests(std::string program) {
  std::lock_guard lock(g_opener_mutex);
  g_folder_opener = std::move(program);
}

void clear_logs() {
  if (AppLogger* logger = app_logger()) logger->clear();
}

std::vector<std::string> get_recent_logs() {
  if (AppLogger* logger = app_logger()) return logger->recent_lines();
  return {};
}

core::Result<std::string> open_logs_dir() {
  const AppLogger* logger = app_logger();
  const std::filesystem::path dir = logger != nullptr ? logger->log_dir() : default_log_dir();
  (void)core::create_private_dir(dir);
  std::string opener;
  {
    // Copied under the lock so that the lock is not held while the program starts.
    std::lock_guard lock(g_opener_mutex);
    opener = g_folder_opener;
  }
  auto started = core::spawn_detached(opener, {dir.native()});
  if (!started) return core::fail(std::move(started.error()));
  return core::unicode::to_valid_utf8(dir.native());
}

}  // namespace vantorel::services::logging
