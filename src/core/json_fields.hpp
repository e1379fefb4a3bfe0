#pragma once

// Reading a record's members with the strict reader: the record names its
// fields once, the helper matches member names against them, refuses a field
// given twice and skips members it does not know.

#include <fmt/format.h>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_reader.hpp"

namespace vantorel::core::json {

// Typed values as records hold them; a value of another kind fails with the
// reader's "invalid type" message naming the expected type.
template <class T>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

inline ReadResult<void> read_value(Reader& r, std::string& out) {
  auto v = r.expect_string();
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

inline ReadResult<void> read_value(Reader& r, bool& out) {
  auto v = r.expect_bool();
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
ReadResult<void> read_value(Reader& r, T& out) {
  auto v = r.expect_integer<T>(integer_type_name<T>());
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

// A list of texts, in order, without de-duplication.
ReadResult<void> read_value(Reader& r, std::vector<std::string>& out);
// An object of texts; a name given twice keeps the later value.
ReadResult<void> read_value(Reader& r, std::map<std::string, std::string>& out);

// Null (or, for a member, absence) means no value.
template <class T>
ReadResult<void> read_value(Reader& r, std::optional<T>& out) {
  auto is_null = r.take_null();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (*is_null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto ok = read_value(r, value); !ok) return ok;
  out = std::move(value);
  return {};
}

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
