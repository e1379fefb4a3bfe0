/*
 * Fixes two glibc malloc limits, ignoring a refusal by either call.
 */
#include "app/malloc_thresholds.hpp"

#include <malloc.h>

namespace vantorel::app {

void set_malloc_thresholds() {
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 128 << 10);
}

}  // namespace vantorel::app
