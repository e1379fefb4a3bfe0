#include "platform/gtk/main_thread.hpp"

#include <glib.h>

#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vantorel::platform::gtk {

namespace {

struct Pending {
  std::function<void()> fn;
  std::promise<bool> done;  // true: ran; false: dropped
  bool settled = false;
};

std::mutex g_mutex;
bool g_accepting = true;
std::thread::id g_main_thread;
std::list<std::shared_ptr<Pending>> g_pending;

void settle(const std::shared_ptr<Pending>& pending, bool ran) {
  if (pending->settled) return;
  pending->settled = true;
  pending->done.set_value(ran);
}

gboolean run_pending(gpointer data) {
  auto* holder = static_cast<std::shared_ptr<Pending>*>(data);
  std::shared_ptr<Pending> pending = *holder;
  bool run = false;
  {
    std::lock_guard lock(g_mutex);
    g_pending.remove(pending);
    run = g_accepting && !pending->settled;
  }
  if (run) pending->fn();
  std::lock_guard lock(g_mutex);
  settle(pending, run);
  return G_SOURCE_REMOVE;
}

void free_holder(gpointer data) { delete static_cast<std::shared_ptr<Pending>*>(data); }

std::shared_ptr<Pending> enqueue(std::function<void()> fn, bool inline_on_main = true) {
  auto pending = std::make_shared<Pending>();
  pending->fn = std::move(fn);
  bool on_main = false;
  {
    std::lock_guard lock(g_mutex);
    if (!g_accepting) return nullptr;
    g_pending.push_back(pending);
    on_main = inline_on_main && g_main_thread == std::this_thread::get_id();
  }
  auto* holder = new std::shared_ptr<Pending>(pending);
  if (on_main) {
    // On the main thread the work runs at once, as it always has.
    g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, &run_pending, holder, &free_holder);
    return pending;
  }
  // Otherwise always a source for the loop, never
  // g_main_context_invoke: that runs the work at once on the calling thread
  // whenever it can acquire the context, which any thread can while the loop
  // is not running (during start-up before the loop, during the exit steps
  // after it), so UI work would run off the main thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &run_pending, holder, &free_holder);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return pending;
}

}  // namespace

void init_main_thread() {
  std::lock_guard lock(g_mutex);
  g_main_thread = std::this_thread::get_id();
  g_accepting = true;
}

bool on_main_thread() {
  std::lock_guard lock(g_mutex);
  return g_main_thread == std::this_thread::get_id();
}

std::thread::id main_thread_id() {
  std::lock_guard lock(g_mutex);
  return g_main_thread;
}

core::Result<void> run_on_main_thread(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return {};
  }
  auto pending = enqueue(std::move(fn));
  if (!pending) return core::fail(core::AppError::general("Ana UI iş parçacığı çağrısı başarısız: kapanıyor"));
  if (!pending->done.get_future().get()) {
    return core::fail(core::AppError::general("Ana UI iş parçacığından yanıt alınamadı"));
  }
  return {};
}

bool post_to_main_thread(std::function<void()> fn) {
  return enqueue(std::move(fn)) != nullptr;
}

bool post_to_main_loop(std::function<void()> fn) {
  return enqueue(std::move(fn), false) != nullptr;
}

void stop_main_thread_work() {
  // Dropped work is destroyed here and now, not whenever its loop source
  // would have run (never, once the loop has ended): what it holds (a
  // player's renderer on its way to a surface) would otherwise stay alive,
  // and whoever waits for that to go would wait for ever.
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(g_mutex);
    g_accepting = false;
    for (auto& pending : g_pending) {
      if (!pending->settled) dropped.push_back(std::exchange(pending->fn, nullptr));
      settle(pending, false);
    }
    g_pending.clear();
  }
  dropped.clear();  // outside the lock: a destructor may hand work over (and be refused)
}

}  // namespace vantorel::platform::gtk
