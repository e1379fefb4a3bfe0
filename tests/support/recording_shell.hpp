/*
 * Keeps an in-memory log of emitted events behind one mutex, so code under test may emit on one
 * thread while the test reads on another. The filtering methods build on events(), which hands out
 * a copy, so their results stay valid after later emits or a clear().
 */
#pragma once

// A desktop shell that records every event sent to the page, in order.
// Windows are not provided; exit is recorded only.

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell.hpp"

namespace vantorel::test {

class RecordingShell final : public platform::Shell {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  platform::AppWindow* window(std::string_view) override { return nullptr; }
  core::Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so an emit that is made to fail still appears in the log.
    events_.push_back(Event{std::string(event), payload});
    if (fail_emits) return core::fail(core::AppError::general("emit failed"));
    return {};
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_codes_.push_back(code);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> events_named(std::string_view name) const {
    std::vector<Event> out;
    // Moving out of the elements is fine because events() returned a copy. Don't take mutex_ here
    // as well: events() locks it, and it is not recursive.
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
  // Forgets the events only; recorded exit codes stay.
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  bool fail_emits = false;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<int> exit_codes_;
};

}  // namespace vantorel::test
