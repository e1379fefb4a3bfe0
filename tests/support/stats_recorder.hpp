#pragma once

// An event sink that keeps every "mpv:stats" record with the time it
// arrived, for tests and benchmarks that play real streams.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/event_sink.hpp"
#include "services/mpv_player/stats.hpp"

namespace vantorel::test {

class StatsRecorder final : public core::EventSink {
 public:
  using Clock = std::chrono::steady_clock;
  struct Record {
    Clock::time_point at;
    nlohmann::ordered_json payload;
  };

  core::Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event != services::mpv_player::MPV_STATS_EVENT) return {};
    std::lock_guard lock(mutex_);
    records_.push_back({Clock::now(), payload});
    changed_.notify_all();
    return {};
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The first record that satisfies `pred`, waiting up to `limit`.
  template <class Pred>
  std::optional<Record> wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    std::optional<Record> found;
    changed_.wait_for(lock, limit, [&] {
      const auto it = std::find_if(records_.begin(), records_.end(), [&](const Record& r) { return pred(r.payload); });
      if (it != records_.end()) found = *it;
      return found.has_value();
    });
    return found;
  }
  // The first record that satisfies `pred` (given the whole record, its
  // arrival time included), waiting up to `limit`.
  template <class Pred>
  std::optional<Record> wait_for_record(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    std::optional<Record> found;
    changed_.wait_for(lock, limit, [&] {
      const auto it = std::find_if(records_.begin(), records_.end(), pred);
      if (it != records_.end()) found = *it;
      return found.has_value();
    });
    return found;
  }
  // Waits up to `limit` until `n` records have arrived at or after `from`;
  // true when they have.
  bool wait_for_count_since(Clock::time_point from, std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(),
                                                    [&](const Record& r) { return r.at >= from; })) >= n;
    });
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (!r.payload["error"].is_null()) out.push_back(r.payload["error"].get<std::string>());
    }
    return out;
  }

  static bool playing(const nlohmann::ordered_json& r) { return r["is_playing"] == true; }
  static bool has_error(const nlohmann::ordered_json& r) { return !r["error"].is_null(); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Record> records_;
};

}  // namespace vantorel::test
