#pragma once

// The result lines of the integration programs: one "ok" or "FAILED" line per
// check, counted, and the totals at the end. A program that runs in steps
// names each one as it begins (`begin_step`); a failure then names the step it
// came in, and the totals name the step of the first failure.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace vantorel::test::integration {

inline int g_passed = 0;
inline int g_failed = 0;
inline std::string g_step;
inline std::string g_first_failed_step;
// Called after each failure's line while set (a display test keeps a grab of
// the screen as it was then).
inline std::function<void()> g_on_failure;

// The line that starts a step; the watcher of a display test looks for it.
inline constexpr const char* kStepPrefix = "---- step ";

// When the program started (its steps say how far into the run they begin).
inline const std::chrono::steady_clock::time_point g_started = std::chrono::steady_clock::now();

inline void begin_step(const std::string& name) {
  g_step = name;
  const std::chrono::duration<double> since = std::chrono::steady_clock::now() - g_started;
  std::printf("%s%s, %.1f s into the run\n", kStepPrefix, name.c_str(), since.count());
  std::fflush(stdout);
}

inline void check(bool ok, const std::string& what) {
  if (ok || g_step.empty()) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  } else {
    std::printf("FAILED in step %s: %s\n", g_step.c_str(), what.c_str());
  }
  std::fflush(stdout);
  if (ok) {
    ++g_passed;
    return;
  }
  if (g_failed++ == 0) g_first_failed_step = g_step;
  if (g_on_failure) {
    // (Not while it runs: a failure inside it would call it again.)
    const auto on_failure = std::move(g_on_failure);
    g_on_failure = nullptr;
    on_failure();
    g_on_failure = on_failure;
  }
}

// Prints the totals; returns the program's exit code.
inline int summary() {
  if (g_failed > 0 && !g_first_failed_step.empty()) {
    std::printf("%d passed, %d failed (the first in step %s)\n", g_passed, g_failed, g_first_failed_step.c_str());
  } else {
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
  }
  return g_failed == 0 ? 0 : 1;
}

}  // namespace vantorel::test::integration
