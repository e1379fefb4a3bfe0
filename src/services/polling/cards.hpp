#pragma once

// The building blocks of every channel list: the three ways a ChannelCard is
// made (from a follow-list entry, from a Kick channel record, from nothing),
// the order used after a follow change, and the pure part of the current card
// list that commands read without any request.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/config/channel_card.hpp"
#include "services/kick_api/followed.hpp"
#include "services/kick_api/records.hpp"

namespace vantorel::services::polling {

using config::ChannelCard;

// A card with nothing known but the name and the group: not live, empty
// texts, 0 viewers, not verified, every optional field absent.
ChannelCard offline_card(std::string name, std::optional<std::string> group);

// The card of a channel nobody has answered for yet: like an offline card,
// but marked unknown, so that it is not shown as offline either.
ChannelCard unknown_card(std::string name, std::optional<std::string> group);

// Drops what the card says about the channel's state (live flag, title,
// category, viewers, start time, thumbnail) and marks it unknown. What names
// the channel stays: name, group, avatar, verified mark, chat room, playback
// address, and the time of the last answer.
void forget_state(ChannelCard& card);

// Records that Kick answered about the channel at `now`.
void stamp_answer(ChannelCard& card, std::chrono::system_clock::time_point now);

// The time of the card's last answer, or none (never answered, or unreadable).
std::optional<std::chrono::system_clock::time_point> answer_time(const ChannelCard& card);

// Whether the card's state no longer stands at `now`: it has no answer time,
// its last answer is more than `lifetime` old, or its answer time lies after
// `now`. Such a time was stamped while the clock ran ahead (the clock has
// since been set back), so how old the answer really is cannot be told: it
// would otherwise count as fresh for as long as the clock was ahead.
bool answer_outlived(const ChannelCard& card, std::chrono::system_clock::time_point now,
                     std::chrono::seconds lifetime);

// Whether the card holds a state Kick gave (live or offline, however old):
// the state the channel was last known in. An unknown card (never answered
// for, or one stored when outlived cards were kept without their state)
// holds none.
bool holds_known_state(const ChannelCard& card);

// The card as it is shown: marked unknown (forget_state) when its answer has
// outlived `lifetime`; a card already marked unknown is made to claim nothing
// as well. The channel map and the caches keep the card unjudged, so that the
// state it was last known in stays to compare the next answer with.
void judge_card(ChannelCard& card, std::chrono::system_clock::time_point now, std::chrono::seconds lifetime);
void judge_cards(std::vector<ChannelCard>& cards, std::chrono::system_clock::time_point now,
                 std::chrono::seconds lifetime);

// A card from one follow-list entry. The entry gives the name, the live state
// and, only while live, title, category, viewers and start time; `previous`
// (the card the channel had last time, or null) fills in what a follow-list
// entry does not carry: verified, chat room, playback and thumbnail URLs, an
// avatar when the entry has none, and the start time of a live entry without
// one when the previous card was live too.
ChannelCard card_from_followed(const kick_api::FollowedChannel& entry, std::optional<std::string> group,
                               const ChannelCard* previous);

// A card from one channel record of the Kick web API, under the given name
// (the record's own slug is not used). Live exactly when the record has a
// livestream, even an empty one; the category is the first category's name;
// the start time is start_time, or created_at when start_time is absent or
// unreadable, both as RFC 3339. Never a thumbnail.
ChannelCard card_from_response(std::string name, kick_api::KickChannelResponse record,
                               std::optional<std::string> group);

// Stable in-place order: live first, then more viewers first, then channel
// names in ascending byte order (unsigned bytes, no case folding).
void sort_cards(std::vector<ChannelCard>& cards);

// True when the session token holds anything but white space.
bool is_signed_in(std::string_view kick_token);

// True when the stored session token is still the (non-empty) one a follow
// list was read with: after a sign-out, or a sign-in of another session, what
// was read under the old one must not be written.
bool same_session(std::string_view stored_token, std::string_view read_token);

// The group of a channel: the entry under its normalised name, else the entry
// under the name as stored, else none.
std::optional<std::string> group_for(std::string_view normalised_name, std::string_view stored_name,
                                     const std::map<std::string, std::string>& channel_groups);

// The temporary files the guest and followed-channel caches are written through.
inline constexpr std::string_view kGuestCacheTemp = "cache.tmp";
inline constexpr std::string_view kFollowedCacheTemp = "followed.tmp";

// The group stored under exactly `key`, or none.
std::optional<std::string> group_under(const std::map<std::string, std::string>& groups, const std::string& key);

// Appends copies of `old_cards` whose normalised names are not in `taken` yet
// (and marks them taken), each with its group looked up afresh.
void append_old_cards(std::vector<ChannelCard>& cards, std::set<std::string>& taken,
                      const std::vector<ChannelCard>& old_cards, const std::map<std::string, std::string>& groups);

// One channel of a guest's list: its normalised name and its group.
struct FavoriteChannel {
  std::string name;
  std::optional<std::string> group;
  bool operator==(const FavoriteChannel&) const = default;
};

// The guest's channels in favourites order: each favourite normalised, empty
// results and repeated normalised names skipped, the group looked up for the
// first favourite that gave the name.
std::vector<FavoriteChannel> favorite_channels(const std::vector<std::string>& favorites,
                                               const std::map<std::string, std::string>& channel_groups);

// The signed-in list as stored, each card's group looked up afresh.
std::vector<ChannelCard> signed_in_current_cards(const std::vector<ChannelCard>& card_list,
                                                 const std::map<std::string, std::string>& channel_groups);

// The guest list: per favourite channel the card stored under its name with
// the group set, or an unknown card (nothing was learnt about it yet).
// `channel_map` is any map keyed by channel name whose find() gives
// ChannelCard values.
template <class ChannelMap>
std::vector<ChannelCard> guest_current_cards(const std::vector<FavoriteChannel>& channels,
                                             const ChannelMap& channel_map) {
  std::vector<ChannelCard> cards;
  cards.reserve(channels.size());
  for (const FavoriteChannel& channel : channels) {
    const auto found = channel_map.find(channel.name);
    if (found == channel_map.end()) {
      cards.push_back(unknown_card(channel.name, channel.group));
    } else {
      ChannelCard card = found->second;
      card.group_name = channel.group;
      cards.push_back(std::move(card));
    }
  }
  return cards;
}

}  // namespace vantorel::services::polling
