#pragma once

// How the process's allocator gives freed memory back to the system.

namespace vantorel::app {

// Called once, before any thread starts. glibc raises its trim threshold
// with each large block freed (up to 64 MB) and never trims the top of a
// thread's arena below it, not even in malloc_trim: each ended libmpv
// instance left its threads' arenas resident, empty. Fixed thresholds end
// that: blocks from 1 MB up get mappings of their own, returned when freed,
// and an arena keeps at most glibc's starting threshold (128 KB) of free
// memory at its top. A multi-view starts some sixty threads (libmpv's and
// its decoders'), each with an arena of its own; with up to 1 MB kept at the
// top of each, about 2 MB more stayed resident after the last slot stopped.
void set_malloc_thresholds();

}  // namespace vantorel::app
