/*
 * Finds addresses for playback along two coroutine paths. One fetches a master playlist and picks
 * the entry that fits a quality name, giving back the URL it was handed whenever a step fails. The
 * other looks up a channel's live recording through a mutex-guarded cache in the API client, then
 * chooses a variant by height and works out how long the broadcast has run. Matching, choosing and
 * parsing sit in plain functions without I/O, so the coroutines hold the network steps and the
 * fallbacks between them.
 */
#include "services/kick_api/playback_sources.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/rfc3339.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"
#include "services/kick_api/curl.hpp"
#include "services/kick_api/endpoints.hpp"
#include "services/kick_api/time.hpp"

namespace vantorel::services::kick_api {

namespace asio = boost::asio;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = core::ascii::to_lower(c);
  return out;
}

// Empty text passes the loop untouched, so the last line has to turn it down itself.
bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (!core::ascii::is_digit(c)) return false;
  }
  return !text.empty();
}

// Digit text compared as a number ("0720" is 720).
bool same_number(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Stripping stops at one digit, so "000" still compares as "0". The empty check keeps a
  // RESOLUTION cut off after its "x" from matching an empty height.
  return !a.empty() && a == b;
}

// Whether the entry's attributes name `height` as a picture height: the
// height of its RESOLUTION, or the digits as a whole number directly followed
// by "p" (as in a VIDEO name such as "720p30").
bool names_height(std::string_view attributes, std::string_view height) {
  // For "1280x720" the text after the "x" is "720". A RESOLUTION that does not match is not final:
  // the text search below still gets its turn.
  if (auto resolution = stream_inf_attribute(attributes, "RESOLUTION")) {
    const std::size_t x = resolution->find_first_of("xX");
    if (x != std::string::npos && same_number(std::string_view(*resolution).substr(x + 1), height)) return true;
  }
  const std::string lower = ascii_lower(attributes);
  // A rejected hit must not end the search. With height "720" and "bandwidth=1720,video=720p30",
  // the first hit follows the digit 1 and is passed over; the second starts a number and is
  // followed by "p".
  for (std::size_t at = lower.find(height); at != std::string::npos; at = lower.find(height, at + 1)) {
    const std::size_t end = at + height.size();
    const bool starts_number = at == 0 || !core::ascii::is_digit(lower[at - 1]);
    if (starts_number && end < lower.size() && lower[end] == 'p') return true;
  }
  return false;
}

// The list of a video-list answer: the root array, or the root object's "data" array.
const nlohmann::json* video_list(const nlohmann::json& document) {
  // The returned pointer refers into `document`, which has to outlive it. A document that failed
  // to parse is neither array nor object and so gives null.
  if (document.is_array()) return &document;
  if (!document.is_object()) return nullptr;
  auto data = document.find("data");
  if (data == document.end() || !data->is_array()) return nullptr;
  return &*data;
}

// Only the first start member present is tried. If "start_time" is null, a readable "created_at"
// beside it is not consulted; the search moves on to the element's nested livestream object.
std::optional<std::string> element_started_at(const nlohmann::json& element) {
  std::optional<std::string> found;
  if (const nlohmann::json* member = first_start_member(element); member != nullptr && member->is_string()) {
    found = normalize_kick_time(member->get<std::string>());
  }
  return livestream_started_at(std::move(found), element);
}

// Callers read the clock before they take the cache lock, so an entry may have been stored later
// than `now`. Its age then counts as zero instead of going negative.
std::chrono::steady_clock::duration age_of(std::chrono::steady_clock::time_point stored,
                                           std::chrono::steady_clock::time_point now) {
  return now > stored ? now - stored : std::chrono::steady_clock::duration::zero();
}

// A fresh cached outcome for the name: outer none = nothing usable cached.
std::optional<std::optional<VodSource>> cached_vod_source(VodSourceCache& cache, const std::string& name,
                                                          std::chrono::steady_clock::time_point now) {
  // The lock is held until the outcome has been copied into the return value, so no reference into
  // the map leaves this function.
  std::lock_guard lock(cache.mutex);
  auto it = cache.entries.find(name);
  if (it == cache.entries.end()) return std::nullopt;
  // An entry without a source comes back as an outer value holding none. That makes a remembered
  // "no recording" a cache hit, not a reason to ask again.
  if (age_of(it->second.stored, now) < kVodCacheMaxAge) return it->second.source;
  cache.entries.erase(it);
  return std::nullopt;
}

void store_vod_source(VodSourceCache& cache, const std::string& name, const std::optional<VodSource>& source,
                      std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(cache.mutex);
  // Stale entries go first; if 65 or more fresh ones remain, the whole cache is emptied. Writes
  // through here therefore leave at most 65 entries. The check also runs when the name is already
  // stored.
  if (cache.entries.size() >= kVodCachePruneAt) {
    std::erase_if(cache.entries, [now](const auto& entry) {
      return entry.second.stored <= now && now - entry.second.stored >= kVodCacheMaxAge;
    });
    if (cache.entries.size() > kVodCachePruneAt - 1) cache.entries.clear();
  }
  cache.entries[name] = CachedVodSource{now, source};
}

}  // namespace

// ---- the variant for a quality ------------------------------------------------

std::string quality_height(std::string_view quality) {
  // For "1080p60" the indexes end at 0 and 4. Without digits both end at the text's size, where
  // substr is still valid and gives an empty string.
  std::size_t begin = 0;
  while (begin < quality.size() && !core::ascii::is_digit(quality[begin])) ++begin;
  std::size_t end = begin;
  while (end < quality.size() && core::ascii::is_digit(quality[end])) ++end;
  return std::string(quality.substr(begin, end - begin));
}

std::optional<std::string> match_quality_entry(std::string_view playlist, std::string_view quality) {
  const std::string q = core::unicode::to_lower(quality);
  const std::string height = quality_height(q);
  // A quality of bare digits is a height, never a text to find in any number.
  const bool whole_name = !q.empty() && !all_digits(q);
  // A height match is only remembered, since a later entry may hold the whole name. For "720p60",
  // an entry with "720p30" becomes the candidate, and a following one with "720p60" is returned at
  // once.
  std::optional<std::string> candidate;
  for (const StreamInfEntry& entry : find_stream_inf_entries(playlist)) {
    const std::string uri(core::unicode::trim(entry.uri_line));
    if (whole_name && core::unicode::to_lower(entry.attributes).find(q) != std::string::npos) return uri;
    if (!height.empty() && names_height(entry.attributes, height)) candidate = uri;
  }
  return candidate;
}

// The strings are taken by value so that the coroutine owns them while suspended. `api` is a
// reference and must outlive the whole run.
asio::awaitable<std::string> pick_variant_url(KickApiClient& api, std::string url, std::string quality) {
  if (url.empty() || quality.empty() || core::ascii::iequals(quality, "best")) co_return url;
  const std::shared_ptr<const KickEnvironment> env = api.env;
  // The program fetches this address itself, so it passes the guard like every other.
  auto validated = validate_stream_url(url, env->url_policy);
  std::shared_ptr<core::HttpClient> client = api.client;
  if (!validated || !client) co_return url;

  // The job owns everything it uses: the client, the normalised address and the policy are
  // captured by value, so it does not depend on this coroutine's locals. Redirect targets go
  // through the same guard as the first address.
  auto request = [client, target = validated->normalized, policy = env->url_policy] {
    core::HttpRequest get;
    get.url = target;
    get.redirect_filter = guarded_redirect(policy);
    get.max_body_bytes = kMaxPlaylistBytes;
    return client->get(get);
  };
  auto run = api.blocking.run(std::move(request));
  core::Result<core::HttpResponse> fetched = co_await std::move(run);
  // A truncated playlist could end in half an address, so it is not searched at all. The transport
  // result is tested first because the other checks dereference it.
  if (!fetched || fetched->status < 200 || fetched->status > 299 || fetched->truncated ||
      !core::unicode::is_valid_utf8(fetched->body)) {
    co_return url;
  }
  std::optional<std::string> uri = match_quality_entry(fetched->body, quality);
  if (!uri) co_return url;
  if (core::url::parse(*uri)) co_return *uri;  // absolute: exactly as written
  // A relative entry means nothing to another program: make it absolute.
  const std::string& base = fetched->final_url.empty() ? validated->normalized : fetched->final_url;
  // With a base path of /live/master.m3u8, the entry "720p/index.m3u8" becomes
  // /live/720p/index.m3u8 on the same host. If joining fails, the entry goes out as written.
  auto resolved = core::url::resolve(base, *uri);
  co_return resolved ? *resolved : *uri;
}

// ---- the running broadcast's recording ----------------------------------------

std::optional<VodSource> find_live_recording(std::string_view body, const UrlPolicy& policy) {
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  const nlohmann::json* list = video_list(document);
  if (list == nullptr) return std::nullopt;
  // An unusable element is skipped, not treated as the end: a live one with a refused source still
  // lets a later one win.
  for (const nlohmann::json& element : *list) {
    if (!element.is_object()) continue;
    auto live = element.find("is_live");
    // The type is tested before get<bool>(), which throws for other kinds. A value such as 1 or
    // "true" does not count as live.
    if (live == element.end() || !live->is_boolean() || !live->get<bool>()) continue;
    auto source = element.find("source");
    if (source == element.end() || !source->is_string()) continue;
    const std::string trimmed(core::unicode::trim(source->get_ref<const std::string&>()));
    if (trimmed.empty() || !validate_stream_url(trimmed, policy)) continue;
    return VodSource{trimmed, element_started_at(element)};
  }
  return std::nullopt;
}

// The result points into `variants`, so the caller must keep that vector alive and unchanged while
// using it.
const HlsVariant* choose_recording_variant(const std::vector<HlsVariant>& variants,
                                           std::optional<std::uint32_t> preferred_height) {
  auto first_where = [&variants](auto&& rule) -> const HlsVariant* {
    for (const HlsVariant& v : variants) {
      if (rule(v)) return &v;
    }
    return nullptr;
  };
  if (variants.empty()) return nullptr;
  const std::uint32_t p = preferred_height.value_or(0);
  if (p != 0) {
    if (auto* exact = first_where([p](const HlsVariant& v) { return v.height == p; })) return exact;
    // With heights 1080, 720 and 480, a wish of 900 gives 720, the first one not above it. A wish
    // of 360 finds nothing here and falls through to 1080. Variants of height 0 are left out.
    if (auto* below = first_where([p](const HlsVariant& v) { return v.height >= 1 && v.height <= p; })) return below;
  }
  if (auto* full_hd = first_where([](const HlsVariant& v) { return v.height == 1080; })) return full_hd;
  if (auto* hd = first_where([](const HlsVariant& v) { return v.height == 720; })) return hd;
  return &variants.front();
}

double running_seconds(const std::optional<std::string>& started_at, std::chrono::system_clock::time_point now) {
  if (!started_at) return 0.0;
  const auto parsed = core::rfc3339::parse(*started_at);
  if (!parsed) return 0.0;
  using namespace std::chrono;
  const auto start = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(core::rfc3339::epoch_seconds(*parsed)) + nanoseconds(parsed->nanos)));
  if (now <= start) return 0.0;
  // The cast drops the fraction: 9.8 seconds are reported as 9.
  return static_cast<double>(duration_cast<seconds>(now - start).count());
}

asio::awaitable<core::Result<VodTarget>> resolve_vod_source(KickApiClient& api, std::string name,
                                                           std::optional<std::uint32_t> preferred_height) {
  const std::string slug = kick_slug(name);
  if (slug.empty()) co_return core::fail(core::AppError::invalid_input("Kanal adı belirtilmedi"));
  const std::shared_ptr<const KickEnvironment> env = api.env;

  // The cache is locked only inside its helpers, not during the request. Two calls for one channel
  // may both fetch, and the later store replaces the earlier.
  std::optional<std::optional<VodSource>> outcome =
      cached_vod_source(api.vod_source_cache, slug, api.clock->steady_now());
  if (!outcome) {
    // "." and ".." cannot be written as a channel path; no such channel records anything.
    if (!is_requestable_slug(slug)) {
      co_return core::fail(core::AppError::stream_unavailable(std::string(kNoRecordingText)));
    }
    const std::string url = fmt::format("{}/api/v2/channels/{}/videos", env->web_root, channel_path_segment(slug));
    std::string body;
    auto first = curl_get(*env, url);
    std::optional<CurlResponse> response = co_await std::move(first);
    // Without a 2xx answer from curl_get the same URL is tried through get_text, and only that
    // second attempt's error reaches the caller.
    if (response && response->status >= 200 && response->status <= 299) {
      body = std::move(response->body);
    } else {
      auto second = get_text(*env, url);
      core::Result<std::string> text = co_await std::move(second);
      if (!text) co_return core::fail(std::move(text.error()));
      body = std::move(*text);
    }
    outcome = find_live_recording(body, env->url_policy);
    // The clock is read again so that the entry's age starts after the request, not before it.
    store_vod_source(api.vod_source_cache, slug, *outcome, api.clock->steady_now());
  }
  if (!*outcome) co_return core::fail(core::AppError::stream_unavailable(std::string(kNoRecordingText)));
  const VodSource source = **outcome;

  auto fetch = fetch_master_playlist(api, source.first);
  core::Result<std::vector<HlsVariant>> variants = co_await std::move(fetch);
  // A failed playlist fetch becomes an empty list, which makes `chosen` null and the recording's
  // own address the result. The list needs a name because `chosen` points into it.
  const std::vector<HlsVariant> list = variants ? std::move(*variants) : std::vector<HlsVariant>{};
  const HlsVariant* chosen = choose_recording_variant(list, preferred_height);
  // The cache keeps the start time, not the duration, so a cached outcome still gives the current
  // running time.
  co_return VodTarget{chosen != nullptr ? chosen->url : source.first, running_seconds(source.second, api.clock->now())};
}

}  // namespace vantorel::services::kick_api
