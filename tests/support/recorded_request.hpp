#pragma once

// One request as a loopback fixture logged it.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::test {

// Compares two texts without regard to ASCII case.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Order of events on the server: when the request was fully read, and when
  // its answer was written (0 while it is still in flight).
  std::uint64_t started = 0;
  std::uint64_t finished = 0;

  // The target without its query.
  std::string path() const { return target.substr(0, target.find('?')); }

  // The first value of a header (names compared without regard to ASCII case), or "".
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (ascii_iequals(key, name)) return value;
    }
    return {};
  }

  bool has_header(std::string_view name) const {
    return std::ranges::any_of(headers, [&](const auto& h) { return ascii_iequals(h.first, name); });
  }
};

}  // namespace vantorel::test
