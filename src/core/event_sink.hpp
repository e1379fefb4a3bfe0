#pragma once

// Where services send what the page should hear: one named event with a JSON
// payload. The desktop shell delivers them to the main window's page; tests
// record them.

#include <nlohmann/json.hpp>

#include <string_view>

#include "core/error.hpp"

namespace vantorel::core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends an event with a JSON payload to the main window's page.
  virtual Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace vantorel::core
