#pragma once

// Small readers for values of parsed nlohmann::json documents whose members
// are optional and loosely typed.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>

namespace vantorel::core::json {

// An integer that fits in signed 64 bits; none for a missing value, a
// fraction, a text or a larger number.
inline std::optional<std::int64_t> as_int64(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace vantorel::core::json
