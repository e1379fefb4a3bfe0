#pragma once

// Reading a record's members with the strict reader: the record names its
// fields once, the helper matches member names against them, refuses a field
// given twice and skips members it does not know.

#include <fmt/format.h>

#include <algorithm>
#include <array>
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

// A JSON array, each element read into a fresh T by `read_item(Reader&, T&)`.
template <class T, class ReadItem>
ReadResult<void> read_sequence(Reader& r, std::vector<T>& out, ReadItem&& read_item) {
  if (auto ok = r.expect_array_start("a sequence"); !ok) return ok;
  out.clear();
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    T item{};
    if (auto ok = read_item(r, item); !ok) return ok;
    out.push_back(std::move(item));
  }
}

// Null means no value; any other value is read by `read_inner(Reader&, T&)`.
template <class T, class ReadInner>
ReadResult<void> read_nullable(Reader& r, std::optional<T>& out, ReadInner&& read_inner) {
  auto is_null = r.take_null();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (*is_null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto ok = read_inner(r, value); !ok) return ok;
  out = std::move(value);
  return {};
}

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
// An object of texts; a name given twice keeps the later value.
ReadResult<void> read_value(Reader& r, std::map<std::string, std::string>& out);

// A list of values of one type, in order. A record type takes part through its
// own `read_value(Reader&, Record&)`, found by argument-dependent lookup.
template <class T>
ReadResult<void> read_value(Reader& r, std::vector<T>& out) {
  return read_sequence(r, out, [](Reader& reader, T& item) { return read_value(reader, item); });
}

// Null (or, for a member, absence) means no value.
template <class T>
ReadResult<void> read_value(Reader& r, std::optional<T>& out) {
  return read_nullable(r, out, [](Reader& reader, T& value) { return read_value(reader, value); });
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

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// What a record's object form may leave out.
enum class MissingMembers {
  Refuse,        // every field that is not a std::optional must be given ("missing field `name`")
  KeepDefaults,  // any field may be left out and keeps the value it was built with
};

// Reads one record of N fields, given either as a JSON object (members matched
// by name, unknown members skipped, a field given twice refused) or as a JSON
// array holding every field in declaration order (an array that ends early
// fails with "invalid length K, expected <name> with N elements", one that
// goes on fails with "trailing characters"). Any other JSON value fails as the
// wrong type, expected `name` (for example "struct ChannelCard").
//
// `visit(record, f)` calls `f(field_name, field)` for each field in
// declaration order; each field is read with the `read_value` overload for its
// type.
template <std::size_t N, class Record, class Visit>
ReadResult<Record> read_record(Reader& r, std::string_view name, MissingMembers missing, Visit&& visit) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  Record record{};
  if (*kind == ValueKind::Object) {
    std::array<std::string_view, N> names{};
    std::size_t count = 0;
    visit(record, [&](std::string_view field, auto&) {
      if (count < N) names[count] = field;
      ++count;
    });
    auto given = read_object_fields<N>(r, std::span<const std::string_view>(names.data(), std::min(count, N)),
                                       [&](std::size_t wanted, Reader& reader) -> ReadResult<void> {
                                         ReadResult<void> result;
                                         std::size_t index = 0;
                                         visit(record, [&](std::string_view, auto& slot) {
                                           if (index++ == wanted) result = read_value(reader, slot);
                                         });
                                         return result;
                                       });
    if (!given) return std::unexpected(std::move(given.error()));
    if (missing == MissingMembers::Refuse) {
      std::optional<ReadError> absent;
      std::size_t index = 0;
      visit(record, [&](std::string_view field, auto& slot) {
        if (!absent && !is_optional_v<std::decay_t<decltype(slot)>> && !given->test(index)) {
          absent = r.error_here(fmt::format("missing field `{}`", field));
        }
        ++index;
      });
      if (absent) return std::unexpected(std::move(*absent));
    }
    return record;
  }
  if (*kind != ValueKind::Array) return std::unexpected(r.invalid_type(name));

  if (auto ok = r.begin_array(); !ok) return std::unexpected(std::move(ok.error()));
  std::optional<ReadError> error;
  std::size_t count = 0;
  visit(record, [&](std::string_view, auto& slot) {
    if (error) return;
    auto more = r.next_element();
    if (!more) {
      error = std::move(more.error());
    } else if (!*more) {
      error = r.error_here(
          fmt::format("invalid length {}, expected {} with {} element{}", count, name, N, N == 1 ? "" : "s"));
    } else if (auto ok = read_value(r, slot); !ok) {
      error = std::move(ok.error());
    } else {
      ++count;
    }
  });
  if (error) return std::unexpected(std::move(*error));
  auto more = r.next_element();
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) return std::unexpected(r.error_here("trailing characters"));
  return record;
}

}  // namespace vantorel::core::json
