#pragma once

// Small helpers shared by the tests: a private temporary folder, scoped
// environment variables and a log sink that records what was logged.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace vantorel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets TZ for the scope and re-reads it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();

 private:
  ScopedEnv env_;
};

struct LoggedLine {
  core::log::Level level;
  std::string target;
  std::string message;
};

// Installs itself as the process-wide sink (Info and above) for its lifetime.
class CapturingSink final : public core::log::Sink {
 public:
  CapturingSink();
  ~CapturingSink() override;
  bool enabled(core::log::Level level, std::string_view) const override;
  void log(core::log::Level level, std::string_view target, std::string_view message) override;
  void flush() override {}
  std::vector<LoggedLine> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
unsigned file_mode(const std::filesystem::path& path);
// The bytes as lower-case hexadecimal, two digits each: texts stored
// mis-encoded are compared this way.
std::string hex(std::string_view bytes);
// The bytes in standard base64 with padding (as minisign files carry them).
std::string base64(std::string_view bytes);

// Runs `fn` on a thread of its own and waits for it at most `limit`. A run
// that does not finish in time ends the test program with a message naming
// `what`: a hang fails at once instead of stalling the suite.
void run_with_time_limit(std::chrono::milliseconds limit, const std::string& what, std::function<void()> fn);

}  // namespace vantorel::test
