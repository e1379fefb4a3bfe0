#pragma once

// Reading a record's members with the strict reader: the record names its
// fields once, the helper matches member names against them, refuses a field
// given twice and skips members it does not know.

#include <fmt/format.h>

#include <bitset>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_reader.hpp"

namespace vantorel::core::json {

// Reads one object whose known member names are `names` (at most N of them).
// The value of a known member goes to `read_field(index, reader)`, which must
// consume exactly that value; any other member's value is skipped. A known
// name given a second time fails with "duplicate field `name`". Returns which
// of the names were given.
template <std::size_t N, class ReadField>
ReadResult<std::bitset<N>> read_object_fields(Reader& r, std::span<const std::string_view> names,
                                              ReadField&& read_field) {
  std::bitset<N> seen;
  if (auto ok = r.begin_object(); !ok) return std::unexpected(std::move(ok.error()));
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!key->has_value()) return seen;
    const std::string& name = **key;
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < names.size() && i < N; ++i) {
      if (names[i] == name) {
        index = i;
        break;
      }
    }
    if (!index) {
      if (auto ok = r.skip_value(); !ok) return std::unexpected(std::move(ok.error()));
      continue;
    }
    if (seen.test(*index)) return std::unexpected(r.error_here(fmt::format("duplicate field `{}`", names[*index])));
    seen.set(*index);
    if (ReadResult<void> ok = read_field(*index, r); !ok) return std::unexpected(std::move(ok.error()));
  }
}

}  // namespace vantorel::core::json
