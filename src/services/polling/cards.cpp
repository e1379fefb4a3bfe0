/*
 * Builds, ages and orders the channel cards of a polling cycle. A card comes from a followed-list
 * entry or a full channel answer; stamp_answer records when the answer came, and judge_card later
 * clears the live state once that time lies too far back. The helpers for favourites and stored
 * cards work with normalised names, and the lists they build take each name once. The functions
 * share no state and change only what they are handed.
 */
#include "services/polling/cards.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "services/kick_api/channel_names.hpp"
#include "core/rfc3339.hpp"
#include "core/unicode.hpp"
#include "services/kick_api/time.hpp"

namespace vantorel::services::polling {

ChannelCard offline_card(std::string name, std::optional<std::string> group) {
  ChannelCard card;
  card.channel_name = std::move(name);
  card.group_name = std::move(group);
  return card;
}

// Differs from an offline card only by the flag, which makes holds_known_state false, so
// check_alerts raises nothing for it.
ChannelCard unknown_card(std::string name, std::optional<std::string> group) {
  ChannelCard card = offline_card(std::move(name), std::move(group));
  card.status_unknown = true;
  return card;
}

// Clears only what describes the broadcast. Name, group, avatar, verified mark, chatroom, playback
// URL and checked_at stay.
void forget_state(ChannelCard& card) {
  card.is_live = false;
  card.title.clear();
  card.category.clear();
  card.viewers = 0;
  card.started_at.reset();
  card.thumbnail_url.reset();
  card.status_unknown = true;
}

void stamp_answer(ChannelCard& card, std::chrono::system_clock::time_point now) {
  // Rounds down, so a stamp is not later than the moment it was taken: 12:00:05.9 is stored as
  // 12:00:05. Rounded up, it would lie in the future and answer_outlived would reject it at once.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  card.checked_at = core::rfc3339::format_utc(seconds);
}

// A missing stamp and an unreadable one both give none, which answer_outlived counts as outlived.
std::optional<std::chrono::system_clock::time_point> answer_time(const ChannelCard& card) {
  if (!card.checked_at) return std::nullopt;
  const auto parsed = core::rfc3339::parse(*card.checked_at);
  if (!parsed) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(core::rfc3339::epoch_seconds(*parsed)));
}

bool answer_outlived(const ChannelCard& card, std::chrono::system_clock::time_point now,
                     std::chrono::seconds lifetime) {
  const auto answered = answer_time(card);
  if (!answered) return true;
  // A stamp in the future, as after the clock was set back, tells no age. Without this check the
  // negative difference below would pass as fresh.
  if (*answered > now) return true;
  // An age equal to the lifetime still counts as fresh: with 60 s, exactly 60 s is kept and 61 s
  // is outlived.
  return now - *answered > lifetime;
}

bool holds_known_state(const ChannelCard& card) { return !card.status_unknown; }

void judge_card(ChannelCard& card, std::chrono::system_clock::time_point now, std::chrono::seconds lifetime) {
  // A card already unknown is cleared even when its stamp is fresh, so no old title or viewer
  // count remains beside the flag.
  if (card.status_unknown || answer_outlived(card, now, lifetime)) forget_state(card);
}

void judge_cards(std::vector<ChannelCard>& cards, std::chrono::system_clock::time_point now,
                 std::chrono::seconds lifetime) {
  for (ChannelCard& card : cards) judge_card(card, now, lifetime);
}

// Live state comes from the entry alone; `previous`, which may be null, fills in what the entry
// does not give. checked_at is not carried over, so the card needs stamp_answer before judge_card
// can find it fresh.
ChannelCard card_from_followed(const kick_api::FollowedChannel& entry, std::optional<std::string> group,
                               const ChannelCard* previous) {
  ChannelCard card;
  card.channel_name = entry.channel_name;
  card.is_live = entry.is_live;
  if (entry.is_live) {
    card.title = entry.title;
    card.category = entry.category;
    card.viewers = entry.viewers;
    if (entry.started_at) {
      card.started_at = entry.started_at;
    } else if (previous != nullptr && previous->is_live) {
      // The earlier start is kept only if the channel was live before as well; after an offline
      // card it could belong to a broadcast that has ended.
      card.started_at = previous->started_at;
    }
  }
  if (!entry.avatar_url.empty()) {
    card.avatar_url = entry.avatar_url;
  } else if (previous != nullptr) {
    card.avatar_url = previous->avatar_url;
  }
  // These four are not read from the entry, so without a previous card they keep their defaults.
  if (previous != nullptr) {
    card.verified = previous->verified;
    card.chatroom_id = previous->chatroom_id;
    card.playback_url = previous->playback_url;
    card.thumbnail_url = previous->thumbnail_url;
  }
  card.group_name = std::move(group);
  return card;
}

// Takes the record by value so that its strings can be moved into the card. Like
// card_from_followed, it leaves checked_at to stamp_answer.
ChannelCard card_from_response(std::string name, kick_api::KickChannelResponse record,
                               std::optional<std::string> group) {
  ChannelCard card;
  card.channel_name = std::move(name);
  card.is_live = record.livestream.has_value();
  if (record.livestream) {
    kick_api::KickLivestream& live = *record.livestream;
    card.title = std::move(live.session_title).value_or(std::string());
    // The list may be missing or empty, or its first entry nameless; the category then stays as it
    // was. Later entries are not looked at.
    if (live.categories && !live.categories->empty() && live.categories->front().name) {
      card.category = std::move(*live.categories->front().name);
    }
    card.viewers = live.viewer_count.value_or(0);
    if (live.start_time) card.started_at = kick_api::normalize_kick_time(*live.start_time);
    // Also reached when start_time is present but does not normalise.
    if (!card.started_at && live.created_at) card.started_at = kick_api::normalize_kick_time(*live.created_at);
  }
  card.verified = record.verified;
  if (record.user && record.user->profile_pic) card.avatar_url = std::move(*record.user->profile_pic);
  if (record.chatroom) card.chatroom_id = record.chatroom->id;
  card.playback_url = std::move(record.playback_url);
  card.group_name = std::move(group);
  return card;
}

// Live cards first, then more viewers, then the name in byte order: live with 5 viewers comes
// before live with 2, and both before an offline card. Cards equal in all three compare false both
// ways, as the sort requires, and keep their order.
void sort_cards(std::vector<ChannelCard>& cards) {
  std::stable_sort(cards.begin(), cards.end(), [](const ChannelCard& a, const ChannelCard& b) {
    if (a.is_live != b.is_live) return a.is_live;
    if (a.viewers != b.viewers) return a.viewers > b.viewers;
    // std::char_traits<char> compares as unsigned char, like memcmp.
    return std::string_view(a.channel_name) < std::string_view(b.channel_name);
  });
}

// A token of nothing but white space counts as signed out.
bool is_signed_in(std::string_view kick_token) { return !core::unicode::trim(kick_token).empty(); }

bool same_session(std::string_view stored_token, std::string_view read_token) {
  // Two empty tokens are not a session; otherwise the tokens must match exactly, with no trimming.
  return !read_token.empty() && stored_token == read_token;
}

// The normalised name wins; the stored spelling is tried second, so a group filed under that
// spelling is still found.
std::optional<std::string> group_for(std::string_view normalised_name, std::string_view stored_name,
                                     const std::map<std::string, std::string>& channel_groups) {
  if (const auto found = channel_groups.find(std::string(normalised_name)); found != channel_groups.end()) {
    return found->second;
  }
  if (const auto found = channel_groups.find(std::string(stored_name)); found != channel_groups.end()) {
    return found->second;
  }
  return std::nullopt;
}

std::vector<FavoriteChannel> favorite_channels(const std::vector<std::string>& favorites,
                                               const std::map<std::string, std::string>& channel_groups) {
  std::vector<FavoriteChannel> channels;
  std::set<std::string, std::less<>> taken;
  for (const std::string& favorite : favorites) {
    std::string name = kick_api::normalize_channel_name(favorite);
    // Of several spellings with one normalised name the first keeps its place, and its spelling is
    // the one used for the group lookup.
    if (name.empty() || taken.contains(name)) continue;
    taken.insert(name);
    // Looked up before the next line moves the name away.
    std::optional<std::string> group = group_for(name, favorite, channel_groups);
    channels.push_back(FavoriteChannel{std::move(name), std::move(group)});
  }
  return channels;
}

std::vector<ChannelCard> signed_in_current_cards(const std::vector<ChannelCard>& card_list,
                                                 const std::map<std::string, std::string>& channel_groups) {
  std::vector<ChannelCard> cards;
  cards.reserve(card_list.size());
  for (const ChannelCard& stored : card_list) {
    ChannelCard card = stored;
    // The group is read afresh from the map, so a channel no longer in it loses the group stored
    // on its card.
    card.group_name =
        group_for(kick_api::normalize_channel_name(stored.channel_name), stored.channel_name, channel_groups);
    cards.push_back(std::move(card));
  }
  return cards;
}

// Tries this one key only, without the second spelling group_for falls back on.
std::optional<std::string> group_under(const std::map<std::string, std::string>& groups, const std::string& key) {
  const auto found = groups.find(key);
  if (found == groups.end()) return std::nullopt;
  return found->second;
}

// `taken` must hold normalised names. It blocks channels the caller already has and gains each one
// added here, so a further call with the same set adds no channel twice.
void append_old_cards(std::vector<ChannelCard>& cards, std::set<std::string>& taken,
                      const std::vector<ChannelCard>& old_cards, const std::map<std::string, std::string>& groups) {
  for (const ChannelCard& old : old_cards) {
    std::string name = kick_api::normalize_channel_name(old.channel_name);
    if (name.empty() || taken.contains(name)) continue;
    // The copy keeps the channel name as stored; the normalised form serves only for the lookups.
    ChannelCard copy = old;
    copy.group_name = group_under(groups, name);
    // Moved only now because the group lookup above still needed the name.
    taken.insert(std::move(name));
    cards.push_back(std::move(copy));
  }
}

}  // namespace vantorel::services::polling
