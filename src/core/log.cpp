/*
 * Keeps one process-wide sink and a level limit that records must pass before they reach it. The
 * mutex guards the pointer, while the limit is an atomic, so a record that is too verbose is
 * dropped without taking a lock.
 */
#include "core/log.hpp"

#include <atomic>
#include <mutex>

namespace vantorel::core::log {

namespace {
std::mutex g_slot_mutex;
Sink* g_sink = nullptr;
std::atomic<int> g_max_level{0};  // nothing is formatted until a sink is installed
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "";
}

bool install(Sink* sink, Level level) {
  std::lock_guard lock(g_slot_mutex);
  if (g_sink != nullptr) return false;
  g_sink = sink;
  g_max_level.store(static_cast<int>(level));
  return true;
}

void replace_for_tests(Sink* sink, Level level) {
  std::lock_guard lock(g_slot_mutex);
  g_sink = sink;
  // Level 0 lies below Error (1), so without a sink even errors stop at the first check in
  // record().
  g_max_level.store(sink == nullptr ? 0 : static_cast<int>(level));
}

Sink* installed() {
  std::lock_guard lock(g_slot_mutex);
  return g_sink;
}

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

void record(Level level, std::string_view target, std::string_view message) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return;
  // installed() has released the mutex by the time the sink runs, so a sink that logs does not
  // deadlock here.
  Sink* sink = installed();
  if (sink != nullptr && sink->enabled(level, target)) sink->log(level, target, message);
}

}  // namespace vantorel::core::log
