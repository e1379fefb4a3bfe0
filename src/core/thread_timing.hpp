#pragma once

// Threads that must run soon after they wake (a video surface's, a player's
// and the decoding threads below it) ask the kernel's fair scheduler for a
// short time slice. Since Linux 6.12 (EEVDF) a thread with a shorter slice
// gets an earlier deadline: when it wakes it takes a processor from a busier
// thread sooner, where it would otherwise wait out that thread's slice
// (about 3 ms on 8 cores), yet it gets no more than its fair share of time
// and needs no privilege. Older kernels take no notice. Threads a thread
// starts afterwards inherit its slice.

#include <chrono>

namespace vantorel::core {

// The slice asked for by threads that put pictures on screen or make them.
inline constexpr std::chrono::microseconds kPromptWakeSlice{1000};

// Asks `slice` for the calling thread, its policy and nice value kept (a
// thread under another policy than the normal one is left as it is).
// Whether the kernel took it.
bool ask_short_time_slice(std::chrono::microseconds slice = kPromptWakeSlice);

// The calling thread's slice as the kernel keeps it (its own or the default
// one); zero on a kernel that keeps no slice per thread.
std::chrono::microseconds own_time_slice();

}  // namespace vantorel::core
