/*
 * Reads a JSON object of texts into a map, one member at a time.
 */
#include "core/json_fields.hpp"

namespace vantorel::core::json {

ReadResult<void> read_value(Reader& r, std::map<std::string, std::string>& out) {
  if (auto ok = r.expect_object_start("a map"); !ok) return ok;
  // Cleared only once an object has begun; a later failure leaves the pairs read so far.
  out.clear();
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!key->has_value()) return {};
    auto value = r.expect_string();
    if (!value) return std::unexpected(std::move(value.error()));
    out.insert_or_assign(std::move(**key), std::move(*value));
  }
}

}  // namespace vantorel::core::json
