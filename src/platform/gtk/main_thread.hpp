#pragma once

// Handing work to the main (GTK) thread. Called on the main thread, the work
// runs inline. Once the loop is stopping, new work is refused and queued work
// is dropped, so that a waiting thread gets an error instead of hanging.

#include <functional>
#include <thread>

#include "core/error.hpp"

namespace vantorel::platform::gtk {

// Records the calling thread as the main thread; call once before the loop runs.
void init_main_thread();
bool on_main_thread();
std::thread::id main_thread_id();

// Runs `fn` on the main thread and waits for it.
core::Result<void> run_on_main_thread(std::function<void()> fn);
// Hands `fn` to the main thread without waiting; false when refused. From
// another thread it waits for the loop (even one that has not started yet);
// on the main thread it runs at once.
bool post_to_main_thread(std::function<void()> fn);
// Like post_to_main_thread, but always through the loop, also when called on
// the main thread: for work that must not run inside the caller (a callback
// raised while the main thread is in the middle of drawing, say).
bool post_to_main_loop(std::function<void()> fn);

// From now on work is refused; everything still queued is dropped and its waiters released.
void stop_main_thread_work();

}  // namespace vantorel::platform::gtk
