#pragma once

// The result lines of the integration programs: one "ok" or "FAILED" line per
// check, counted, and the totals at the end.

#include <cstdio>
#include <string>

namespace vantorel::test::integration {

inline int g_passed = 0;
inline int g_failed = 0;

inline void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
  }
}

// Prints the totals; returns the program's exit code.
inline int summary() {
  std::printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}

}  // namespace vantorel::test::integration
