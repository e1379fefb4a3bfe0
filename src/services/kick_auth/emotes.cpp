/*
 * Flattens the grouped emote answer of a channel into one sorted list and writes single emotes
 * back out as JSON. read_channel_emotes gives each emote the category of its group, passing over
 * entries it cannot use, and then hands the list to sort_emotes, which orders it and drops
 * neighbouring repeats. Only text that is not JSON is an error; an empty list is a valid result.
 */
#include "services/kick_auth/emotes.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "services/kick_api/endpoints.hpp"

namespace vantorel::services::kick_auth {

namespace {

constexpr std::string_view kUnreadable = "Emote listesi okunamad\xC3\xBD";

// A string as it is, an integer within the signed 64-bit range as decimal
// text; anything else (a fraction, a larger number, another type) is missing.
std::optional<std::string> identifier_of(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Tested before the general integer case, which is also true for unsigned values: a number above
  // the signed range would otherwise be converted to a wrong one.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::to_string(number);
  }
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> member_identifier(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  return identifier_of(*found);
}

}  // namespace

std::string channel_emotes_url(const kick_api::KickEnvironment& env, std::string_view channel) {
  return env.web_root + "/emotes/" + kick_api::channel_path_segment(channel);
}

std::string emote_category(std::string_view group_id, std::string_view group_slug, std::string_view channel) {
  // The identifier is tested before the slug, so a "Global" group stays "Global" even if its slug
  // equals the channel.
  if (group_id == "Global" || group_id == "Collectibles" || group_id == "Emoji") return std::string(group_id);
  if (group_slug == channel) return "Channel";
  return "Subscribed";
}

core::Result<std::vector<KickEmote>> read_channel_emotes(std::string_view body, std::string_view channel) {
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded()) return core::fail(core::AppError::general(std::string(kUnreadable)));
  std::vector<KickEmote> emotes;
  if (!document.is_array()) return emotes;

  for (const nlohmann::json& group : document) {
    if (!group.is_object()) continue;
    const auto list = group.find("emotes");
    if (list == group.end() || !list->is_array()) continue;
    // A numeric id such as 123 becomes "123" and a missing one becomes empty; neither matches a
    // reserved word, so the slug then decides the category.
    const std::string group_id = member_identifier(group, "id").value_or(std::string());
    const auto slug = group.find("slug");
    const std::string group_slug = slug != group.end() && slug->is_string() ? slug->get<std::string>() : std::string();
    const std::string category = emote_category(group_id, group_slug, channel);

    for (const nlohmann::json& item : *list) {
      if (!item.is_object()) continue;
      std::optional<std::string> id = member_identifier(item, "id");
      const auto name = item.find("name");
      // An emote needs a usable id and a string name; without either it is left out and the rest
      // of the group is still read.
      if (!id || name == item.end() || !name->is_string()) continue;
      // A missing or non-boolean flag counts as false. The end test must come first, as the
      // iterator may not be dereferenced there.
      const auto only = item.find("subscribers_only");
      emotes.push_back(KickEmote{std::move(*id), name->get<std::string>(), category,
                                 only != item.end() && only->is_boolean() && only->get<bool>()});
    }
  }
  sort_emotes(emotes);
  return emotes;
}

void sort_emotes(std::vector<KickEmote>& emotes) {
  std::vector<std::pair<std::string, KickEmote>> keyed;
  keyed.reserve(emotes.size());
  for (KickEmote& emote : emotes) {
    // The key is computed once per emote, not in each comparison, and before the emote is moved
    // away along with its name.
    std::string key = core::unicode::to_lower(emote.name);
    keyed.emplace_back(std::move(key), std::move(emote));
  }
  // std::string compares bytes as unsigned char, a shorter prefix first.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // The elements were moved from above, so the vector is refilled from the sorted pairs.
  emotes.clear();
  for (auto& [key, emote] : keyed) {
    // Only the last kept emote is compared. With equal keys in the order id 1, id 2, id 1, all
    // three stay, because the repeats are not neighbours.
    if (!emotes.empty() && emotes.back().id == emote.id && core::ascii::iequals(emotes.back().name, emote.name))
      continue;
    emotes.push_back(std::move(emote));
  }
}

nlohmann::ordered_json emote_json(const KickEmote& emote) {
  // The ordered type keeps insertion order; plain nlohmann::json would put "category" first.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = emote.id;
  out["name"] = emote.name;
  out["category"] = emote.category;
  out["subscribers_only"] = emote.subscribers_only;
  return out;
}

}  // namespace vantorel::services::kick_auth
