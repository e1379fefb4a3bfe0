// A stand-in for libmpv, built as a shared library for the player's tests:
// the client and render entry points that the player resolves, driven by the
// script in fake_mpv_control.hpp. Built twice: complete, and without one
// entry point (FAKE_MPV_WITHOUT_REQUEST_LOG_MESSAGES).

#include <mpv/client.h>
#include <mpv/render.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <algorithm>

#include "fake_mpv/fake_mpv_control.hpp"

using vantorel::test::fake_mpv::State;

namespace {

// One state serves the whole library: all handles share its call log, property table and event
// queue, so an event goes to whichever handle waits first. The entry points that use it take its
// mutex themselves, and the helpers below rely on that. The mutex is not recursive, so a script
// hook that runs under it must not call back into an entry point or a State method that locks.
State& st() {
  static State state;
  return state;
}

// Callers hold it only as an opaque mpv_handle pointer. Its address matters more than its content,
// since it is the key of the handle's entry in the wakeups table.
struct Handle {
  int id = 0;
};

std::string number_text(double value) { return fmt::format("{}", value); }

// Records the call and returns the scripted refusal (0 when none). Lock held.
int record(State& s, std::string call) {
  // The script is asked before the call is logged, so a refusal function that looks at the log
  // does not yet find this call there. A refused call is logged all the same.
  const int rc = s.refuse ? s.refuse(call) : 0;
  s.calls.push_back(std::move(call));
  return rc;
}

// Node lists are counted so that tests see every node read released.
mpv_node_list* new_list(State& s, int n, bool keyed) {
  auto* list = static_cast<mpv_node_list*>(std::calloc(1, sizeof(mpv_node_list)));
  list->num = n;
  // At least one element is allocated even for an empty list, because calloc of zero bytes may
  // return null. The zeroed memory leaves every node as MPV_FORMAT_NONE and every key null until
  // it is filled in.
  list->values = static_cast<mpv_node*>(std::calloc(static_cast<std::size_t>(std::max(n, 1)), sizeof(mpv_node)));
  if (keyed) list->keys = static_cast<char**>(std::calloc(static_cast<std::size_t>(std::max(n, 1)), sizeof(char*)));
  ++s.live_node_lists;
  return list;
}

void set_double(mpv_node& node, double value) {
  node.format = MPV_FORMAT_DOUBLE;
  node.u.double_ = value;
}

// The shape of libmpv's demuxer-cache-state: a map with the seekable ranges
// (an array of maps with "start" and "end") and the cache end. Lock held.
void cache_state_node(State& s, mpv_node* out) {
  // The caller has checked that the ranges are set. Two ranges, (0, 10) and (12, 20), make four
  // counted lists: the top map, the array and one map for each range. Releasing the node takes the
  // count down by the same four.
  const auto& ranges = *s.seekable_ranges;
  mpv_node_list* top = new_list(s, 2, true);
  // Keys are heap copies, not literals, because free_node passes each one to free.
  top->keys[0] = strdup("seekable-ranges");
  mpv_node_list* array = new_list(s, static_cast<int>(ranges.size()), false);
  top->values[0].format = MPV_FORMAT_NODE_ARRAY;
  top->values[0].u.list = array;
  for (std::size_t n = 0; n < ranges.size(); ++n) {
    mpv_node_list* range = new_list(s, 2, true);
    range->keys[0] = strdup("start");
    set_double(range->values[0], ranges[n].first);
    range->keys[1] = strdup("end");
    set_double(range->values[1], ranges[n].second);
    array->values[n].format = MPV_FORMAT_NODE_MAP;
    array->values[n].u.list = range;
  }
  // The cache end is where the demuxer's reading stands (what
  // "demuxer-cache-time" says), at or past the last seekable end.
  double end = ranges.empty() ? 0.0 : ranges.back().second;
  // A scripted number replaces the default end: with a last range of (12, 20) the cache end is 20,
  // or 25 when "demuxer-cache-time" is the number 25. A text value under that name is ignored.
  if (const auto read = s.properties.find("demuxer-cache-time"); read != s.properties.end() && read->second.number) {
    end = *read->second.number;
  }
  top->keys[1] = strdup("cache-end");
  set_double(top->values[1], end);
  out->format = MPV_FORMAT_NODE_MAP;
  out->u.list = top;
}

// Frees depth first: each child's contents and key go before the arrays that hold them. Only lists
// are counted down, so strings and plain values leave live_node_lists alone. The lock must be
// held.
void free_node(State& s, mpv_node* node) {
  if (node->format == MPV_FORMAT_STRING) std::free(node->u.string);
  if (node->format != MPV_FORMAT_NODE_MAP && node->format != MPV_FORMAT_NODE_ARRAY) return;
  mpv_node_list* list = node->u.list;
  for (int n = 0; n < list->num; ++n) {
    free_node(s, &list->values[n]);
    // Arrays carry no keys, only maps do.
    if (list->keys != nullptr) std::free(list->keys[n]);
  }
  std::free(list->values);
  std::free(list->keys);
  std::free(list);
  --s.live_node_lists;
}

}  // namespace

extern "C" {

// Hands out the same object the entry points below work on. C linkage keeps the exported name
// unmangled, so it can be looked up by that name in the loaded library.
State* fake_mpv_state() { return &st(); }

mpv_handle* mpv_create(void) {
  State& s = st();
  std::lock_guard lock(s.mutex);
  const int rc = record(s, "create");
  // Either way of failing leaves the handle count untouched, but "create" is in the call log.
  if (s.create_returns_null || rc < 0) return nullptr;
  ++s.live_handles;
  return reinterpret_cast<mpv_handle*>(new Handle{s.live_handles});
}

int mpv_initialize(mpv_handle*) {
  State& s = st();
  std::lock_guard lock(s.mutex);
  return record(s, "initialize");
}

void mpv_terminate_destroy(mpv_handle* ctx) {
  State& s = st();
  {
    // The wakeup entry goes under the lock, so an event queued later cannot call back into a
    // client that has destroyed its handle. The script's answer is ignored, as this call has no
    // result to return.
    std::lock_guard lock(s.mutex);
    record(s, "terminate_destroy");
    --s.live_handles;
    s.wakeups.erase(ctx);
  }
  delete reinterpret_cast<Handle*>(ctx);
}

int mpv_set_option(mpv_handle*, const char* name, mpv_format format, void* data) {
  State& s = st();
  std::lock_guard lock(s.mutex);
  // Only integers are spelled out; an option of another format is logged as "name=?". Options are
  // never stored among the properties.
  std::string value = "?";
  if (format == MPV_FORMAT_INT64) value = fmt::format("{}", *static_cast<std::int64_t*>(data));
  return record(s, fmt::format("option {}={}", name, value));
}

int mpv_set_option_string(mpv_handle*, const char* name, const char* data) {
  State& s = st();
  std::lock_guard lock(s.mutex);
  return record(s, fmt::format("option {}={}", name, data));
}

int mpv_set_property(mpv_handle*, const char* name, mpv_format format, void* data) {
  State& s = st();
  std::lock_guard lock(s.mutex);
  double number = 0;
  std::string call;
  if (format == MPV_FORMAT_DOUBLE) {
    number = *static_cast<double*>(data);
    call = fmt::format("double {}={}", name, number_text(number));
  } else if (format == MPV_FORMAT_FLAG) {
    number = *static_cast<int*>(data);
    call = fmt::format("flag {}={}", name, number != 0 ? "yes" : "no");
  } else {
    // Other formats are logged with "?" and change no property, even when the script lets the call
    // pass.
    return record(s, fmt::format("property {}=?", name));
  }
  const int rc = record(s, std::move(call));
  // A flag is stored as the number 0 or 1, though the log shows it as yes or no. A refused write
  // keeps the old value.
  if (rc >= 0) s.properties[name] = {number, std::nullopt};
  return rc;
}

int mpv_set_property_string(mpv_handle*, const char* name, const char* data) {
  State& s = st();
  std::lock_guard lock(s.mutex);
  const int rc = record(s, fmt::format("property {}={}", name, data));
  // The text is stored as given and not parsed: "yes" can later be read as a flag, while "50" read
  // as a double gives MPV_ERROR_PROPERTY_FORMAT.
  if (rc >= 0) s.properties[name] = {std::nullopt, std::string(data)};
  return rc;
}

int mpv_get_property(mpv_handle*, const char* name, mpv_format format, void* data) {
  State& s = st();
  std::lock_guard lock(s.mutex);
  // Answered from the scripted ranges before the table is consulted, so a table entry of this name
  // has no effect here. Property reads are not logged.
  if (std::string_view(name) == "demuxer-cache-state") {
    if (!s.seekable_ranges) return MPV_ERROR_PROPERTY_UNAVAILABLE;
    if (format != MPV_FORMAT_NODE) return MPV_ERROR_PROPERTY_FORMAT;
    cache_state_node(s, static_cast<mpv_node*>(data));
    return 0;
  }
  const auto it = s.properties.find(name);
  if (it == s.properties.end()) return MPV_ERROR_PROPERTY_UNAVAILABLE;
  const auto& value = it->second;
  double number = 0;
  // Number and yes/no text both become one double, which the switch then converts: 2.5 reads as 2
  // for an integer and as 1 for a flag.
  if (value.number) {
    number = *value.number;
  } else if (value.text == "yes") {
    number = 1;
  } else if (value.text == "no") {
    number = 0;
  } else {
    return MPV_ERROR_PROPERTY_FORMAT;
  }
  switch (format) {
    case MPV_FORMAT_FLAG:
      *static_cast<int*>(data) = number != 0 ? 1 : 0;
      return 0;
    case MPV_FORMAT_INT64:
      *static_cast<std::int64_t*>(data) = static_cast<std::int64_t>(number);
      return 0;
    case MPV_FORMAT_DOUBLE:
      *static_cast<double*>(data) = number;
      return 0;
    default:
      return MPV_ERROR_PROPERTY_FORMAT;
  }
}

char* mpv_get_property_string(mpv_handle*, const char* name) {
  State& s = st();
  std::lock_guard lock(s.mutex);
  const auto it = s.properties.find(name);
  if (it == s.properties.end()) return nullptr;
  // Text wins over a number. A flag set through mpv_set_property comes back as its number, not as
  // "yes" or "no". The copy is the caller's, to be released with mpv_free.
  const std::string text = it->second.text ? *it->second.text : number_text(it->second.number.value_or(0));
  return strdup(text.c_str());
}

void mpv_free(void* data) { std::free(data); }

void mpv_free_node_contents(mpv_node* node) {
  State& s = st();
  std::lock_guard lock(s.mutex);
  free_node(s, node);
  // With the format cleared, releasing the same node again does nothing.
  node->format = MPV_FORMAT_NONE;
}

#ifndef FAKE_MPV_WITHOUT_REQUEST_LOG_MESSAGES
int mpv_request_log_messages(mpv_handle*, const char* min_level) {
  State& s = st();
  std::lock_guard lock(s.mutex);
  const int rc = record(s, fmt::format("request_log_messages {}", min_level));
  if (rc < 0) return rc;
  static const std::map<std::string_view, int> levels = {
      {"no", MPV_LOG_LEVEL_NONE},  {"fatal", MPV_LOG_LEVEL_FATAL}, {"error", MPV_LOG_LEVEL_ERROR},
      {"warn", MPV_LOG_LEVEL_WARN}, {"info", MPV_LOG_LEVEL_INFO},   {"v", MPV_LOG_LEVEL_V},
      {"debug", MPV_LOG_LEVEL_DEBUG}, {"trace", MPV_LOG_LEVEL_TRACE}};
  const auto level = levels.find(min_level);
  // An unknown level is logged but leaves the earlier limit in force.
  if (level == levels.end()) return MPV_ERROR_INVALID_PARAMETER;
  s.log_limit = level->second;
  return rc;
}
#endif

int mpv_command(mpv_handle*, const char** args) {
  State& s = st();
  std::lock_guard lock(s.mutex);
  std::vector<std::string> list;
  for (const char** a = args; *a != nullptr; ++a) list.emplace_back(*a);
  std::string call = "command";
  for (const auto& a : list) call += " " + a;
  const int rc = record(s, std::move(call));
  // Kept even when refused, and before the hook runs. The separate arguments tell apart what the
  // log's joined text cannot: {"a", "b c"} and {"a b", "c"} both read "command a b c".
  s.commands.push_back(list);
  if (rc >= 0 && s.on_command) s.on_command(s, list);
  return rc;
}

void mpv_set_wakeup_callback(mpv_handle* ctx, void (*cb)(void* d), void* d) {
  State& s = st();
  std::lock_guard lock(s.mutex);
  // Replaces the handle's earlier callback. A null one is stored too and skipped when waking.
  s.wakeups[ctx] = {cb, d};
}

mpv_event* mpv_wait_event(mpv_handle*, double timeout) {
  State& s = st();
  std::unique_lock lock(s.mutex);
  // A timeout of zero or less never blocks. While waiting, the lock is released, so a test can
  // queue an event and end the wait early.
  if (s.events.empty() && timeout > 0) {
    s.changed.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return !s.events.empty(); });
  }
  // Starting from an empty event clears the data pointer left by the previous one, so an event
  // without details carries null data.
  s.current = mpv_event{};
  if (s.events.empty()) {
    ++s.waits;
    return &s.current;  // MPV_EVENT_NONE
  }
  const auto event = std::move(s.events.front());
  s.events.pop_front();
  s.current.event_id = event.id;
  s.current.error = event.error;
  if (event.id == MPV_EVENT_END_FILE && event.end_reason) {
    s.current_end_file = mpv_event_end_file{};
    s.current_end_file.reason = *event.end_reason;
    s.current_end_file.error = event.end_error;
    s.current.data = &s.current_end_file;
  }
  if (event.id == MPV_EVENT_LOG_MESSAGE) {
    // The texts are copied into the state because the popped event is a local that dies on return,
    // while the client still reads these pointers. An absent text is passed as null, not as an
    // empty string.
    s.current_prefix = event.log_prefix.value_or("");
    s.current_level = event.log_level.value_or("");
    s.current_text = event.log_text.value_or("");
    s.current_log = mpv_event_log_message{};
    s.current_log.prefix = event.log_prefix ? s.current_prefix.c_str() : nullptr;
    s.current_log.level = event.log_level ? s.current_level.c_str() : nullptr;
    s.current_log.text = event.log_text ? s.current_text.c_str() : nullptr;
    s.current_log.log_level = event.log_level_number;
    s.current.data = &s.current_log;
  }
  return &s.current;
}

const char* mpv_error_string(int error) {
  switch (error) {
    case MPV_ERROR_SUCCESS:
      return "success";
    case MPV_ERROR_LOADING_FAILED:
      return "loading failed";
    case MPV_ERROR_OPTION_FORMAT:
      return "option parameter could not be parsed";
    case MPV_ERROR_OPTION_NOT_FOUND:
      return "option not found";
    default:
      return nullptr;  // lets the caller's own text show
  }
}

// The render API: present so that the table resolves; the tests draw nothing.
int mpv_render_context_create(mpv_render_context**, mpv_handle*, mpv_render_param*) { return MPV_ERROR_UNSUPPORTED; }
int mpv_render_context_set_parameter(mpv_render_context*, mpv_render_param) { return MPV_ERROR_UNSUPPORTED; }
int mpv_render_context_render(mpv_render_context*, mpv_render_param*) { return MPV_ERROR_UNSUPPORTED; }
// No flags set, so a caller is never told that a new frame is due.
uint64_t mpv_render_context_update(mpv_render_context*) { return 0; }
void mpv_render_context_set_update_callback(mpv_render_context*, mpv_render_update_fn, void*) {}
void mpv_render_context_report_swap(mpv_render_context*) {}
void mpv_render_context_free(mpv_render_context*) {}

}  // extern "C"
