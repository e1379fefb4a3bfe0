#pragma once

// The process-wide log facade. Modules call log::info/warn/error with the
// literal target of their module path; the installed sink (the application
// logger) decides where lines go. Without a sink, records are dropped.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace vantorel::core::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(Level level, std::string_view target, std::string_view message) = 0;
  virtual void flush() = 0;
};

// Installs the process-wide sink once; later calls are ignored and return false.
bool install(Sink* sink, Level max_level);
// The installed sink, or nullptr.
Sink* installed();
// Most verbose level that is formatted at all.
Level max_level();
// Test hook: replaces the sink and level whatever was installed before.
void replace_for_tests(Sink* sink, Level max_level);

void record(Level level, std::string_view target, std::string_view message);

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (static_cast<int>(level) > static_cast<int>(max_level())) return;
  record(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Debug, target, format, std::forward<Args>(args)...);
}

}  // namespace vantorel::core::log
