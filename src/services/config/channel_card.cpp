#include "services/config/channel_card.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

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
// The first read of a cache's head: far more than a head of 1000 cards takes.
constexpr std::size_t kFirstHeadBytes = std::size_t{1} << 20;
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

// The head of the list in `text`: at most `most` cards, and whether another
// follows. Nothing when what it holds up to there does not read, or (with
// `whole`, all of the file) the list ends with something that does not; with
// part of the file, a list cut short there reads as nothing as well.
// `consumed` receives how much of the text was read.
std::optional<CacheHead> read_head(std::string_view text, std::size_t most, bool whole,
                                   const std::atomic<bool>* stopping,
                                   const std::function<bool(const ChannelCard&)>& counts, std::size_t& consumed) {
  Reader r(text);
  CacheHead head;
  std::size_t counted = 0;
  if (!r.expect_array_start("a sequence")) return std::nullopt;
  for (;;) {
    if (stopping != nullptr && stopping->load(std::memory_order_relaxed)) return CacheHead{};
    auto more = r.next_element();
    if (!more) return std::nullopt;
    if (!*more) break;
    if (counted == most) {
      head.more = true;
      consumed = r.consumed();
      return head;
    }
    auto card = read_card(r);
    if (!card) return std::nullopt;
    if (!counts || counts(*card)) ++counted;
    head.cards.push_back(std::move(*card));
  }
  // Only the whole file tells that nothing follows the list.
  if (!whole || !r.finish()) return std::nullopt;
  consumed = r.consumed();
  return head;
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

CacheHead read_channel_cache_head(const std::filesystem::path& cache_path, std::size_t most,
                                  const std::atomic<bool>* stopping,
                                  const std::function<bool(const ChannelCard&)>& counts) {
  std::error_code ec;
  if (std::filesystem::symlink_status(cache_path, ec).type() == std::filesystem::file_type::not_found) return {};
  struct stat st {};
  const auto opened = core::open_regular_file(cache_path, O_RDONLY, 0, &st);
  if (!opened) {
    core::log::warn(kTargetConfig, "Kanal önbelleği okunamadı: {}", opened.error().message());
    return {};
  }
  const int fd = *opened;
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > kMaxCacheBytes) {
    ::close(fd);
    core::log::warn(kTargetConfig, "Kanal önbelleği okunamadı: {}",
                    std::make_error_code(std::errc::file_too_large).message());
    return {};
  }
  // Read in growing parts until the head reads, or the whole file has been
  // read and it does not: a part that ends inside the head reads as nothing.
  std::string text;
  std::size_t wanted = kFirstHeadBytes;
  bool whole = false;
  for (;;) {
    while (!whole && text.size() < wanted) {
      if (stopping != nullptr && stopping->load(std::memory_order_relaxed)) {
        ::close(fd);
        return {};
      }
      const std::size_t old_size = text.size();
      text.resize(std::min(wanted, kMaxCacheBytes + 1));
      const ssize_t n = ::read(fd, text.data() + old_size, text.size() - old_size);
      if (n < 0) {
        text.resize(old_size);
        if (errno == EINTR) continue;
        const auto error = std::error_code(errno, std::generic_category());
        ::close(fd);
        core::log::warn(kTargetConfig, "Kanal önbelleği okunamadı: {}", error.message());
        return {};
      }
      text.resize(old_size + static_cast<std::size_t>(n));
      if (n == 0) whole = true;
      // The file may grow while it is read.
      if (text.size() > kMaxCacheBytes) {
        ::close(fd);
        core::log::warn(kTargetConfig, "Kanal önbelleği okunamadı: {}",
                        std::make_error_code(std::errc::file_too_large).message());
        return {};
      }
    }
    std::size_t consumed = 0;
    auto head = read_head(text, most, whole, stopping, counts, consumed);
    if (head || whole) {
      ::close(fd);
      if (!head) return {};
      if (!core::unicode::is_valid_utf8(std::string_view(text).substr(0, consumed))) {
        core::log::warn(kTargetConfig, "Kanal önbelleği okunamadı: {}", "stream did not contain valid UTF-8");
        return {};
      }
      return std::move(*head);
    }
    wanted = text.size() * 2;
  }
}

}  // namespace vantorel::services::config
