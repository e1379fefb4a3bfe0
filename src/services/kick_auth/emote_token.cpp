/*
 * Reads an emote from JSON in either of two shapes and replaces a typed emote code with its chat
 * token. The kind of the next value picks the object or the array reader, and both hand single
 * values to read_field by index. A reader error ends the read at once and is passed up. The token
 * side works on name and id pairs and needs no reader.
 */
#include "services/kick_auth/emote_token.hpp"

#include <fmt/format.h>

#include <array>

#include "core/json_fields.hpp"

namespace vantorel::services::kick_auth {

namespace {

using core::json::Reader;
using core::json::ReadResult;
using core::json::ValueKind;

// The order matters: the index is the position in the array form, selects the member in
// read_field, and makes the first two names the required ones.
constexpr std::array<std::string_view, 4> kFieldNames = {"id", "name", "category", "subscribers_only"};
constexpr std::string_view kRecordName = "struct KickEmote";
constexpr std::string_view kArrayForm = "struct KickEmote with 4 elements";

ReadResult<void> read_field(Reader& r, std::size_t index, KickEmote& out) {
  if (index == 3) {
    auto flag = r.expect_bool();
    if (!flag) return std::unexpected(std::move(flag.error()));
    out.subscribers_only = *flag;
    return {};
  }
  auto text = r.expect_string();
  if (!text) return std::unexpected(std::move(text.error()));
  // Indexes 0 to 2 are the strings. The member is assigned only after its value was read
  // successfully.
  std::string& slot = index == 0 ? out.id : index == 1 ? out.name : out.category;
  slot = std::move(*text);
  return {};
}

ReadResult<KickEmote> read_object_form(Reader& r) {
  KickEmote emote;
  auto seen = core::json::read_object_fields<kFieldNames.size()>(
      r, kFieldNames, [&](std::size_t index, Reader& reader) { return read_field(reader, index, emote); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // Checked in index order, so an object lacking both required fields is reported as missing `id`.
  for (std::size_t required = 0; required < 2; ++required) {
    if (!seen->test(required))
      return std::unexpected(r.error_here(fmt::format("missing field `{}`", kFieldNames[required])));
  }
  return emote;
}

ReadResult<KickEmote> read_array_form(Reader& r) {
  KickEmote emote;
  if (auto ok = r.begin_array(); !ok) return std::unexpected(std::move(ok.error()));
  std::size_t count = 0;
  for (; count < kFieldNames.size(); ++count) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // ["1","a"] ends at count 2 and is accepted with an empty category and false; ["1"] ends at
    // count 1 and fails with "invalid length 1".
    if (!*more) {
      // The first two elements are required; the others keep their defaults.
      if (count < 2)
        return std::unexpected(r.error_here(fmt::format("invalid length {}, expected {}", count, kArrayForm)));
      return emote;
    }
    if (auto ok = read_field(r, count, emote); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Four read: anything more is refused, naming the array's whole length.
  for (;;) {
    // Runs for exactly four elements too, to reach the array's end. Extra values are skipped but
    // counted, so six elements are reported as length 6.
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto ok = r.skip_value(); !ok) return std::unexpected(std::move(ok.error()));
    ++count;
  }
  if (count > kFieldNames.size()) {
    return std::unexpected(r.error_here(fmt::format("invalid length {}, expected fewer elements in array", count)));
  }
  return emote;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    // Bytes outside A to Z are compared as they are, so "Ş" and "ş" differ.
    if (x != y) return false;
  }
  return true;
}

}  // namespace

ReadResult<KickEmote> read_kick_emote(Reader& reader) {
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == ValueKind::Object) return read_object_form(reader);
  if (*kind == ValueKind::Array) return read_array_form(reader);
  return std::unexpected(reader.invalid_type(kRecordName));
}

std::string emote_token(std::string_view word, std::span<const EmoteNameId> pairs) {
  // The length test keeps "::" from counting as a code with an empty name.
  if (word.size() > 2 && word.front() == ':' && word.back() == ':') {
    const std::string_view inner = word.substr(1, word.size() - 2);
    for (const auto& [name, id] : pairs) {
      // The token takes the listed spelling, not the typed one: ":KEKW:" with the pair ("kekw",
      // "37") gives "[emote:37:kekw]".
      if (equal_ignoring_ascii_case(name, inner)) return fmt::format("[emote:{}:{}]", id, name);
    }
  }
  return std::string(word);
}

}  // namespace vantorel::services::kick_auth
