/*
 * Turns JSON live-stream listings into channel cards, keeping Turkish entries that are not marked
 * offline. Two coroutines build the lists: both fetch listing bodies, parse them, keep the first
 * accepted card per channel name, order the result and cut it to the requested size. The top list
 * asks for its listings one after the other and sorts by viewers, while the small list gets its
 * pages as one batch, filters by audience and shuffles. Unless the caller supplies a counter,
 * shuffles draw on one process-wide counter.
 */
#include "services/kick_api/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_value.hpp"
#include "core/unicode.hpp"
#include "services/kick_api/curl.hpp"
#include "services/kick_api/endpoints.hpp"
#include "services/kick_api/time.hpp"

namespace vantorel::services::kick_api {

namespace asio = boost::asio;
using config::ChannelCard;
using Json = nlohmann::json;

namespace {

std::atomic<std::uint64_t> g_shuffle_counter{kShuffleCounterStart};

// The pointer leads into `object` and is valid only while that document lives. Null means a
// missing key or a non-object parent, so lookups can be chained; a key holding JSON null still
// gives a pointer.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> integer_member(const Json& object, std::string_view key) {
  return core::json::as_int64(member(object, key));
}

// The trimmed text of a string member that is not blank.
std::optional<std::string> non_blank_member(const Json& object, std::string_view key) {
  auto text = string_member(object, key);
  if (!text) return std::nullopt;
  const std::string_view trimmed = core::unicode::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  // The copy is needed because `trimmed` only views the local `text`.
  return std::string(trimmed);
}

ChannelCard card_of(const Json& entry, std::string channel_name) {
  // Stands in for a missing channel: lookups on a non-object find nothing, so the channel's fields
  // stay unset without extra checks. It is static so that the reference outlives the statement
  // that binds it.
  static const Json kNull;
  const Json* channel = member(entry, "channel");
  const Json& channel_object = channel != nullptr ? *channel : kNull;

  ChannelCard card;
  card.channel_name = std::move(channel_name);
  card.is_live = true;
  card.title = string_member(entry, "session_title").value_or("");
  if (const Json* categories = member(entry, "categories"); categories != nullptr && categories->is_array() &&
                                                           !categories->empty()) {
    card.category = string_member(categories->front(), "name").value_or("");
  }
  // "viewers" is read only when "viewer_count" gives no integer. A "viewer_count" of 0 is a valid
  // answer and stays 0.
  card.viewers = integer_member(entry, "viewer_count").or_else([&] { return integer_member(entry, "viewers"); }).value_or(0);
  card.verified = false;
  if (const Json* user = member(channel_object, "user")) {
    const Json* picture = member(*user, "profilepic");
    // The second spelling is tried only when the first key is absent; a "profilepic" that is
    // present but null leaves the avatar unset.
    if (picture == nullptr) picture = member(*user, "profile_pic");
    if (picture != nullptr && picture->is_string()) card.avatar_url = picture->get<std::string>();
  }
  card.group_name = std::string(kDiscoveryGroup);
  card.is_playing = false;
  card.chatroom_id.reset();
  card.playback_url = non_blank_member(channel_object, "playback_url");
  if (const Json* thumbnail = member(entry, "thumbnail")) card.thumbnail_url = non_blank_member(*thumbnail, "src");
  if (const Json* time = first_start_member(entry); time != nullptr && time->is_string()) {
    card.started_at = normalize_kick_time(time->get_ref<const std::string&>());
  }
  return card;
}

// The body of a listing: curl first, then the text fetch. The text fetch's
// error when both fail.
asio::awaitable<core::Result<std::string>> fetch_listing(const KickEnvironment& env, std::string url) {
  // (Operands of co_await are built beforehand: g++ 12 can destroy a
  // temporary of a co_await expression twice.)
  auto curl_run = curl_get(env, url);
  // `curl_get` was given a copy of the URL, so the original is still intact for the fallback
  // below.
  std::optional<CurlResponse> answer = co_await std::move(curl_run);
  if (answer && answer->status >= 200 && answer->status <= 299) co_return std::move(answer->body);
  auto text_run = get_text(env, std::move(url));
  co_return co_await std::move(text_run);
}

// Appends the cards of `body` whose names are new.
void append_new(std::vector<ChannelCard>& cards, std::unordered_set<std::string>& seen, std::string_view body) {
  for (ChannelCard& card : parse_livestream_cards(body)) {
    // The first card of a name wins. The set stores its own copy of the name, so the card can be
    // moved afterwards.
    if (!seen.insert(card.channel_name).second) continue;
    cards.push_back(std::move(card));
  }
}

}  // namespace

std::string featured_livestreams_url(const KickEnvironment& env) {
  return env.web_root + "/stream/featured-livestreams/tr";
}

std::string top_livestreams_url(const KickEnvironment& env) {
  return env.web_root + "/stream/livestreams/tr?page=1&limit=28&sort=desc&strict=true";
}

std::string small_livestreams_page_url(const KickEnvironment& env, std::size_t page) {
  return fmt::format("{}/stream/livestreams/tr?page={}&limit=32&sort=desc&strict=true", env.web_root, page);
}

bool is_turkish_language(std::string_view language) {
  const std::string lower = core::unicode::to_lower(core::unicode::trim(language));
  // The whole text must match: " TR " is accepted, "tr-TR" is not.
  return lower == "tr" || lower == "türkçe" || lower == "turkish";
}

namespace {

// The entry list of a listing answer: the top level when it is an array, else
// its "data" array; none when the document is no listing at all.
const Json* listing_entries(const Json& document) {
  if (document.is_discarded()) return nullptr;
  if (document.is_array()) return &document;
  // An empty "data" array still counts as a listing, which lets callers tell "no entries" from "no
  // listing".
  if (const Json* data = member(document, "data"); data != nullptr && data->is_array()) return data;
  return nullptr;
}

// Whether a body is a listing (with or without entries): what an answer of
// the listing service looks like, unlike an error page.
bool is_listing(std::string_view body) {
  // The pointer is compared before the temporary document is destroyed at the end of the
  // statement, and must not be kept beyond it.
  return listing_entries(Json::parse(body, nullptr, false)) != nullptr;
}

}  // namespace

std::vector<ChannelCard> parse_livestream_cards(std::string_view body) {
  // The last argument turns exceptions off, so malformed text yields a discarded value. The
  // document must outlive the loop, as `entries` points into it.
  const Json document = Json::parse(body, nullptr, false);
  const Json* entries = listing_entries(document);
  if (entries == nullptr) return {};

  std::vector<ChannelCard> cards;
  for (const Json& entry : *entries) {
    if (!entry.is_object()) continue;
    // Only an explicit false drops the entry; a missing or non-boolean "is_live" passes as live.
    if (const Json* live = member(entry, "is_live"); live != nullptr && live->is_boolean() && !live->get<bool>()) {
      continue;
    }
    if (!is_turkish_language(string_member(entry, "language").value_or(""))) continue;
    std::string name;
    if (const Json* channel = member(entry, "channel")) {
      // Names are normalized here so that the callers' duplicate checks compare like with like. A
      // slug of just "@" becomes empty and is skipped below.
      if (auto slug = string_member(*channel, "slug")) name = kick_slug(*slug);
    }
    if (name.empty()) continue;
    cards.push_back(card_of(entry, std::move(name)));
  }
  return cards;
}

std::atomic<std::uint64_t>& shuffle_counter() { return g_shuffle_counter; }

std::uint64_t shuffle_seed(std::uint64_t counter_value, std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::uint64_t nanos = since_epoch < 0 ? kPre1970Nanos : static_cast<std::uint64_t>(since_epoch);
  // The rotation is one-to-one, so different counter values give different results here even for
  // the same clock reading. The XOR can still reach 0: counter 1 rotates to 131072, which cancels
  // a reading of 131072 nanoseconds.
  const std::uint64_t state = std::rotl(counter_value, 17) ^ nanos;
  return state == 0 ? kShuffleZeroSeedState : state;
}

// The same cards and state always give the same order. The state must not be 0, or every `j` would
// be 0.
void shuffle_cards(std::vector<ChannelCard>& cards, std::uint64_t state) {
  for (std::size_t n = cards.size(); n >= 2; --n) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    // `j` lies in 0..n-1, so a card may stay in place. With A, B, C and draws 0 then 1, the first
    // swap gives C, B, A and the second leaves it so. The multiplication wraps and shapes only the
    // draw, not the stored state.
    const std::uint64_t j = (state * kShuffleMultiplier) % n;
    std::swap(cards[n - 1], cards[static_cast<std::size_t>(j)]);
  }
}

asio::awaitable<core::Result<std::vector<ChannelCard>>> top_tr_channels(KickApiClient& api, std::size_t size) {
  // A size of 0 becomes 1, and 100 becomes 24.
  const std::size_t wanted = std::clamp<std::size_t>(size, 1, kTopListMax);
  // This shared pointer keeps the environment alive across the suspensions, as the fetches take it
  // by reference.
  const std::shared_ptr<const KickEnvironment> env = api.env;
  std::vector<ChannelCard> cards;
  std::unordered_set<std::string> seen;

  auto featured_run = fetch_listing(*env, featured_livestreams_url(*env));
  core::Result<std::string> featured = co_await std::move(featured_run);
  if (!featured) co_return core::fail(std::move(featured.error()));
  append_new(cards, seen, *featured);

  // The count is taken after filtering and removing duplicates, so a long featured listing with
  // few Turkish entries still triggers the second fetch.
  if (cards.size() < wanted) {
    auto sorted_run = fetch_listing(*env, top_livestreams_url(*env));
    core::Result<std::string> sorted = co_await std::move(sorted_run);
    // A failure here is dropped, and the featured cards alone make up the result.
    if (sorted) append_new(cards, seen, *sorted);
  }

  if (cards.size() >= 2) {
    // Stable, so cards with equal viewers keep their listing order, featured ones first.
    std::stable_sort(cards.begin(), cards.end(),
                     [](const ChannelCard& a, const ChannelCard& b) { return a.viewers > b.viewers; });
  }
  // Cutting comes after sorting so that the most-watched cards survive, whichever listing they
  // came from.
  if (cards.size() > wanted) cards.resize(wanted);
  co_return cards;
}

asio::awaitable<core::Result<std::vector<ChannelCard>>> small_tr_channels(KickApiClient& api, std::size_t size,
                                                                          ShuffleSource source) {
  const std::size_t wanted = std::clamp<std::size_t>(size, 1, kSmallListMax);
  const std::shared_ptr<const KickEnvironment> env = api.env;
  // The clock and counter are borrowed, so they must stay valid until the coroutine finishes.
  const core::Clock& clock = source.clock != nullptr ? *source.clock : *api.clock;
  std::atomic<std::uint64_t>& counter = source.counter != nullptr ? *source.counter : shuffle_counter();

  std::vector<std::string> urls;
  for (std::size_t page : kSmallListPages) urls.push_back(small_livestreams_page_url(*env, page));
  auto batch_run = run_curl_batch(*env, std::move(urls), std::optional<KickCredentials>());
  BatchResult bodies = co_await std::move(batch_run);
  // The batch keeps whatever a page answered, an error page too: only a
  // listing counts as an answer.
  if (std::none_of(bodies.begin(), bodies.end(), [](const auto& body) { return body && is_listing(*body); })) {
    co_return core::fail(core::AppError::general(std::string(kSmallListUnanswered)));
  }

  std::vector<ChannelCard> cards;
  std::unordered_set<std::string> seen;
  for (const std::optional<std::string>& body : bodies) {
    if (!body) continue;
    for (ChannelCard& card : parse_livestream_cards(*body)) {
      // Both bounds are inclusive: 5 and 30 stay, 4 and 31 go. A card without a viewer count reads
      // as 0 and is dropped too.
      if (!card.is_live || card.viewers < kSmallMinViewers || card.viewers > kSmallMaxViewers) continue;
      // Checked after the viewer range, so a rejected card does not block its channel: 31 viewers
      // on page 2 and 30 on page 5 keeps the page 5 card.
      if (!seen.insert(card.channel_name).second) continue;
      cards.push_back(std::move(card));
    }
  }

  // `fetch_add` hands out the old value atomically, so concurrent calls never share one short of
  // wrap-around.
  const std::uint64_t counter_value = counter.fetch_add(1);
  shuffle_cards(cards, shuffle_seed(counter_value, clock.now()));
  // Cutting before the shuffle would always favour the earliest pages.
  if (cards.size() > wanted) cards.resize(wanted);
  co_return cards;
}

}  // namespace vantorel::services::kick_api
