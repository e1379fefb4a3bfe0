/*
 * Turns the JSON text of a command's arguments into typed values in two passes. read_members
 * splits the object into keys and raw value text, and decode_args then opens a fresh Reader on the
 * text of each listed field it finds and calls the read_arg overload that fits the member's type.
 * Failures travel back as returned errors, so a caller has to test each result.
 */
#include "app/command_args.hpp"

#include "core/json_fields.hpp"

namespace vantorel::app::args_detail {

using core::json::ValueKind;

ReadResult<void> read_arg(Reader& r, std::string& out) {
  return core::json::read_value(r, out);
}

ReadResult<void> read_arg(Reader& r, double& out) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Checking the kind first makes a string or boolean fail with a type error that names f64,
  // before a number is read.
  if (*kind != ValueKind::Number) return std::unexpected(r.invalid_type("f64"));
  auto n = r.read_number();
  if (!n) return std::unexpected(std::move(n.error()));
  // Whole numbers are accepted too: an unsigned 100 becomes 100.0. Integers beyond 2^53 can lose
  // precision in the cast.
  switch (n->type) {
    case core::json::Number::Type::Unsigned:
      out = static_cast<double>(n->u);
      break;
    case core::json::Number::Type::Signed:
      out = static_cast<double>(n->i);
      break;
    case core::json::Number::Type::Float:
      out = n->f;
      break;
  }
  return {};
}

ReadResult<void> read_arg(Reader& r, std::int64_t& out) {
  return core::json::read_value(r, out);
}

ReadResult<void> read_arg(Reader& r, std::uint32_t& out) {
  return core::json::read_value(r, out);
}

ReadResult<void> read_arg(Reader& r, bool& out) {
  return core::json::read_value(r, out);
}

ReadResult<void> read_arg(Reader& r, HeaderMap& out) {
  return core::json::read_value(r, out);
}

ReadResult<void> read_arg(Reader& r, services::config::AppConfig& out) {
  auto config = services::config::AppConfig::read(r);
  if (!config) return std::unexpected(std::move(config.error()));
  out = std::move(*config);
  return {};
}

ReadResult<void> read_arg(Reader& r, nlohmann::json& out) {
  // The strict reader checks the text; nlohmann only builds the value.
  auto raw = r.raw_value();
  if (!raw) return std::unexpected(std::move(raw.error()));
  out = nlohmann::json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse yields a discarded value, which has to be turned into an
  // error here.
  if (out.is_discarded()) return std::unexpected(r.error_here("invalid value"));
  return {};
}

ReadResult<void> read_arg(Reader& r, std::vector<services::kick_auth::KickEmote>& out) {
  return core::json::read_sequence(r, out, [](Reader& reader, services::kick_auth::KickEmote& item) -> ReadResult<void> {
    auto emote = services::kick_auth::read_kick_emote(reader);
    if (!emote) return std::unexpected(std::move(emote.error()));
    item = std::move(*emote);
    return {};
  });
}

std::expected<Members, std::string> read_members(std::string_view args_json) {
  Reader r(args_json);
  // The map's values are views, so the text behind args_json has to outlive the returned map.
  Members members;
  auto fail = [](core::json::ReadError error) { return std::unexpected(std::move(error.message)); };
  if (auto ok = r.expect_object_start("a map"); !ok) return fail(std::move(ok.error()));
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(std::move(key.error()));
    if (!key->has_value()) break;
    // Tested before the value is read, so {"a":1,"a":2} fails at the second key.
    if (members.contains(**key)) return std::unexpected(fmt::format("duplicate field `{}`", **key));
    auto raw = r.raw_value();
    if (!raw) return fail(std::move(raw.error()));
    members.emplace(std::move(**key), *raw);
  }
  if (auto ok = r.finish(); !ok) return fail(std::move(ok.error()));
  return members;
}

}  // namespace vantorel::app::args_detail
