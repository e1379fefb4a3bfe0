/*
 * Appends each emitted name and payload to a mutex-guarded list that a test can read back whole,
 * filtered by name, or as names alone. Readers work on snapshots, so events emitted during a check
 * don't change its result.
 */
#pragma once

// An event sink that records every event sent to the page, in order.

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event_sink.hpp"

namespace vantorel::test {

class RecordingEventSink final : public core::EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  core::Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    // Stored first, so with fail_emits set the caller gets an error and the event is still listed.
    events_.push_back(Event{std::string(event), payload});
    if (fail_emits) return core::fail(core::AppError::general("emit failed"));
    return {};
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> events_named(std::string_view name) const {
    std::vector<Event> out;
    for (Event& event : events()) {
      if (event.name == name) out.push_back(std::move(event));
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Event& event : events()) out.push_back(event.name);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // emit() reads this under mutex_, but a test sets it directly, so change it only while no other
  // thread is emitting.
  bool fail_emits = false;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace vantorel::test
