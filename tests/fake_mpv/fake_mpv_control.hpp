#pragma once

// The scripting side of the fake libmpv (tests/fake_mpv): a shared
// library with libmpv's client and render entry points that records every
// call, refuses the calls a test names, answers property reads from a table,
// and hands out events the test queues. Tests reach its state through the
// exported `fake_mpv_state` of the same loaded library.

#include <mpv/client.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::test::fake_mpv {

struct Value {
  std::optional<double> number;
  std::optional<std::string> text;
};

struct Event {
  mpv_event_id id = MPV_EVENT_NONE;
  int error = 0;
  // END_FILE: the data's reason and error (no data when the reason is absent).
  std::optional<mpv_end_file_reason> end_reason;
  int end_error = 0;
  // LOG_MESSAGE: null texts when absent.
  std::optional<std::string> log_prefix;
  std::optional<std::string> log_level;
  std::optional<std::string> log_text;
  mpv_log_level log_level_number = MPV_LOG_LEVEL_WARN;

  static Event of(mpv_event_id id) {
    Event e;
    e.id = id;
    return e;
  }
  static Event end_file(mpv_end_file_reason reason, int error = 0) {
    Event e;
    e.id = MPV_EVENT_END_FILE;
    e.end_reason = reason;
    e.end_error = error;
    return e;
  }
};

struct State {
  std::mutex mutex;
  std::condition_variable changed;

  // ---- what happened ----
  // One text per call: "create", "option NAME=VALUE", "initialize",
  // "request_log_messages LEVEL", "property NAME=VALUE", "double NAME=VALUE",
  // "flag NAME=yes|no", "command ARG ARG ...", "terminate_destroy".
  std::vector<std::string> calls;
  // Every mpv_command's arguments as given.
  std::vector<std::vector<std::string>> commands;
  int live_handles = 0;
  // mpv_wait_event calls that found no event: a slot thread's loop round
  // reads events until there is none, so one per round.
  long waits = 0;
  // Each live handle's wakeup callback (mpv_set_wakeup_callback); every one
  // is called when an event is queued, as libmpv calls a client's when an
  // event reaches it.
  std::map<const void*, std::pair<void (*)(void*), void*>> wakeups;
  // The level last given to mpv_request_log_messages, as its number (none:
  // never asked). As in libmpv, a log message less severe than it (a greater
  // number) is dropped when queued: it neither reaches the queue nor wakes.
  std::optional<int> log_limit;

  // ---- the script ----
  // The error code for a call (by its text above), 0 to let it pass.
  std::function<int(std::string_view call)> refuse;
  bool create_returns_null = false;
  // Runs under the lock after a command was accepted (queue events here with push_locked).
  std::function<void(State&, const std::vector<std::string>& args)> on_command;
  // Property reads; set_property writes here too.
  std::map<std::string, Value> properties;
  // "demuxer-cache-state", readable only whole (MPV_FORMAT_NODE) as libmpv
  // answers it: its seekable ranges as (start, end); none = unavailable.
  std::optional<std::vector<std::pair<double, double>>> seekable_ranges;
  std::deque<Event> events;
  // Node lists handed out by node reads and not yet released.
  int live_node_lists = 0;

  // ---- the event handed out last (valid until the next wait) ----
  mpv_event current{};
  mpv_event_end_file current_end_file{};
  mpv_event_log_message current_log{};
  std::string current_prefix, current_level, current_text;

  void reset() {
    std::lock_guard lock(mutex);
    calls.clear();
    commands.clear();
    refuse = nullptr;
    create_returns_null = false;
    on_command = nullptr;
    properties.clear();
    seekable_ranges.reset();
    events.clear();
    wakeups.clear();
    log_limit.reset();
  }
  void push_locked(Event event) {
    if (event.id == MPV_EVENT_LOG_MESSAGE && log_limit && event.log_level_number > *log_limit) return;
    events.push_back(std::move(event));
    changed.notify_all();
    wake_locked();
  }
  // Calls every wakeup callback (what libmpv may do at any time, also with no new event).
  void wake_locked() {
    for (const auto& [handle, callback] : wakeups) {
      if (callback.first != nullptr) callback.first(callback.second);
    }
  }
  void wake() {
    std::lock_guard lock(mutex);
    wake_locked();
  }
  bool has_wakeup_callback() {
    std::lock_guard lock(mutex);
    for (const auto& [handle, callback] : wakeups) {
      if (callback.first != nullptr) return true;
    }
    return false;
  }
  void push(Event event) {
    std::lock_guard lock(mutex);
    push_locked(std::move(event));
  }
  void set_number(const std::string& name, double value) {
    std::lock_guard lock(mutex);
    properties[name] = Value{value, std::nullopt};
  }
  void set_text(const std::string& name, std::string value) {
    std::lock_guard lock(mutex);
    properties[name] = Value{std::nullopt, std::move(value)};
  }
  void set_seekable_ranges(std::optional<std::vector<std::pair<double, double>>> ranges) {
    std::lock_guard lock(mutex);
    seekable_ranges = std::move(ranges);
  }
  int node_lists_now() {
    std::lock_guard lock(mutex);
    return live_node_lists;
  }
  void erase(const std::string& name) {
    std::lock_guard lock(mutex);
    properties.erase(name);
  }
  std::vector<std::string> calls_copy() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::vector<std::vector<std::string>> commands_copy() {
    std::lock_guard lock(mutex);
    return commands;
  }
  void clear_calls() {
    std::lock_guard lock(mutex);
    calls.clear();
    commands.clear();
  }
  long waits_now() {
    std::lock_guard lock(mutex);
    return waits;
  }
  bool events_empty() {
    std::lock_guard lock(mutex);
    return events.empty();
  }
};

}  // namespace vantorel::test::fake_mpv

extern "C" vantorel::test::fake_mpv::State* fake_mpv_state();
