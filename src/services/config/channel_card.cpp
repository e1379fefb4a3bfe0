#include "services/config/channel_card.hpp"

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/json_fields.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "services/logging/targets.hpp"

namespace vantorel::services::config {

namespace {

using core::json::Reader;
using core::json::ReadResult;
using logging::kTargetConfig;

constexpr std::chrono::milliseconds kCacheRenameRetryPause{30};
// Reading stops here: a longer cache is not one the program wrote.
constexpr std::size_t kMaxCacheBytes = std::size_t{64} << 20;
// The fields a card has had from the start (the array form holds exactly these).
constexpr std::size_t kFirstFieldCount = 13;
constexpr std::size_t kCardFieldCount = 15;

// Visits the first 13 fields in their order.
template <class Card, class F>
void for_each_first_field(Card& c, F&& f) {
  f("channel_name", c.channel_name);
  f("is_live", c.is_live);
  f("title", c.title);
  f("category", c.category);
  f("viewers", c.viewers);
  f("verified", c.verified);
  f("avatar_url", c.avatar_url);
  f("group_name", c.group_name);
  f("is_playing", c.is_playing);
  f("chatroom_id", c.chatroom_id);
  f("playback_url", c.playback_url);
  f("thumbnail_url", c.thumbnail_url);
  f("started_at", c.started_at);
}

// A card as read from an object: the later keys are optional.
struct StoredCard {
  ChannelCard card;
  std::optional<bool> status_unknown;
};

template <class F>
void for_each_stored_field(StoredCard& s, F&& f) {
  for_each_first_field(s.card, f);
  f("checked_at", s.card.checked_at);
  f("status_unknown", s.status_unknown);
}

void write_card_value(core::json::Writer& w, const std::string& v) { w.string(v); }
void write_card_value(core::json::Writer& w, bool v) { w.boolean(v); }
void write_card_value(core::json::Writer& w, std::int64_t v) { w.integer(v); }
template <class T>
void write_card_value(core::json::Writer& w, const std::optional<T>& v) {
  if (v) {
    write_card_value(w, *v);
  } else {
    w.null();
  }
}

void write_card(core::json::Writer& w, const ChannelCard& card) {
  w.begin_object();
  const auto field = [&](std::string_view name, const auto& value) {
    w.key(name);
    write_card_value(w, value);
  };
  for_each_first_field(card, field);
  field("checked_at", card.checked_at);
  field("status_unknown", card.status_unknown);
  w.end_object();
}

// A stored card: an object with every key of the first 13 that is not
// optional, or an array of exactly the first 13 values.
ReadResult<ChannelCard> read_card(Reader& r) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != core::json::ValueKind::Object) {
    return core::json::read_record<kFirstFieldCount, ChannelCard>(
        r, "struct ChannelCard", core::json::MissingMembers::Refuse,
        [](ChannelCard& card, auto&& f) { for_each_first_field(card, f); });
  }
  auto stored = core::json::read_record<kCardFieldCount, StoredCard>(
      r, "struct ChannelCard", core::json::MissingMembers::Refuse,
      [](StoredCard& s, auto&& f) { for_each_stored_field(s, f); });
  if (!stored) return std::unexpected(std::move(stored.error()));
  stored->card.status_unknown = stored->status_unknown.value_or(false);
  return std::move(stored->card);
}

ReadResult<std::vector<ChannelCard>> read_cards(Reader& r) {
  std::vector<ChannelCard> cards;
  if (auto ok = r.expect_array_start("a sequence"); !ok) return std::unexpected(std::move(ok.error()));
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto card = read_card(r);
    if (!card) return std::unexpected(std::move(card.error()));
    cards.push_back(std::move(*card));
  }
  if (auto ok = r.finish(); !ok) return std::unexpected(std::move(ok.error()));
  return cards;
}

}  // namespace

void append_card_json(std::string& out, const ChannelCard& card) {
  core::json::Writer w(out, false);
  write_card(w, card);
}

std::string cards_to_json(const std::vector<ChannelCard>& cards) {
  std::string out;
  out.reserve(128);
  core::json::Writer w(out, false);
  w.begin_array();
  for (const auto& card : cards) write_card(w, card);
  w.end_array();
  return out;
}

std::optional<std::vector<ChannelCard>> cards_from_json(std::string_view text) {
  Reader reader(text);
  auto cards = read_cards(reader);
  if (!cards) return std::nullopt;
  return std::move(*cards);
}

void write_channel_cache(const std::filesystem::path& cache_path, std::string_view temporary_extension,
                         const std::vector<ChannelCard>& cards, const core::Clock& clock) {
  const std::string text = cards_to_json(cards);
  auto written = core::write_file_atomically(cache_path, core::with_extension(cache_path, temporary_extension), text,
                                             kCacheRenameRetryPause, clock);
  if (!written && written.error().stage == core::AtomicWriteFailure::Stage::Rename) {
    core::log::debug(kTargetConfig, "Kanal önbelleği yazılamadı: {}", written.error().error.message());
  }
}

std::vector<ChannelCard> read_channel_cache(const std::filesystem::path& cache_path) {
  std::error_code ec;
  if (std::filesystem::symlink_status(cache_path, ec).type() == std::filesystem::file_type::not_found) return {};
  auto bytes = core::read_whole_file(cache_path, kMaxCacheBytes);
  if (!bytes) {
    core::log::warn(kTargetConfig, "Kanal önbelleği okunamadı: {}", bytes.error().message());
    return {};
  }
  if (!core::unicode::is_valid_utf8(*bytes)) {
    core::log::warn(kTargetConfig, "Kanal önbelleği okunamadı: {}", "stream did not contain valid UTF-8");
    return {};
  }
  return cards_from_json(*bytes).value_or(std::vector<ChannelCard>{});
}

}  // namespace vantorel::services::config
