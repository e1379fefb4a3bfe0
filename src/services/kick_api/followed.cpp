/*
 * Reads the signed-in user's follow list through curl and turns its JSON pages into channel
 * entries without repeated slugs. The first-pages fetch asks for four fixed cursors at once, may
 * add four more, and returns either a finished list or the cursor to go on from. The remaining
 * fetch starts at a given cursor and works in passes of twelve pages. Both send the bodies through
 * parse_followed_page and gather the entries in an EntryCollector local to the call. A missing
 * page ends the reading there, so entries behind a hole are not mixed in.
 */
#include "services/kick_api/followed.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "services/kick_api/endpoints.hpp"
#include "services/kick_api/time.hpp"

namespace vantorel::services::kick_api {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Fixed cursors let four pages go out in one batch, before an answer has named the next one. They
// must advance by kFollowedPageSize, and the second batch must start where the first one ends: 15
// + 5 = 20.
constexpr std::array<std::uint64_t, 4> kFirstBatchCursors = {0, 5, 10, 15};
constexpr std::array<std::uint64_t, 4> kSecondBatchCursors = {20, 25, 30, 35};

constexpr std::string_view kSessionExpired = "Kick oturumu sona ermiş. Yeniden giriş yapın.";
// A 403 is Kick's firewall refusing the request, not a verdict on the session
// (an expired or revoked session answers 401): signing in again would not help.
constexpr std::string_view kBlocked = "Takip listesi isteği Kick'in güvenlik politikası tarafından engellendi (HTTP 403)";

// Also used with a 2xx status, when an answer came but its body is not a page.
core::AppError list_unavailable(std::uint16_t status) {
  return core::AppError::general(fmt::format("Takip listesi alınamadı (HTTP {})", status));
}

// A cursor written as text: an optional '+', then decimal digits only, within
// the unsigned 64-bit range.
std::optional<std::uint64_t> cursor_from_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic wraps silently. After
    // 1844674407370955161 a digit 5 still fits and gives the 64-bit maximum; a digit 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Takes the cursor as a number or as text. A missing member, null, a fraction, a negative number
// or unreadable text gives nothing, which the fetches read as the end of the list.
std::optional<std::uint64_t> read_cursor(const json& page) {
  const auto it = page.find("nextCursor");
  if (it == page.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value >= 0) return static_cast<std::uint64_t>(value);
    return std::nullopt;
  }
  if (it->is_string()) return cursor_from_text(it->get_ref<const std::string&>());
  return std::nullopt;
}

// The pointer leads into `object` and is valid only while that JSON value lives unchanged.
const std::string* string_ref(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string string_or_empty(const json& object, std::string_view key) {
  const std::string* value = string_ref(object, key);
  return value != nullptr ? *value : std::string();
}

// The first source that holds a string: "channel_slug", "slug", then the
// "slug" of the "channel" object.
const std::string* slug_source(const json& element) {
  if (const std::string* value = string_ref(element, "channel_slug")) return value;
  if (const std::string* value = string_ref(element, "slug")) return value;
  const auto channel = element.find("channel");
  if (channel != element.end() && channel->is_object()) return string_ref(*channel, "slug");
  return nullptr;
}

std::int64_t read_viewers(const json& element) {
  const auto it = element.find("viewer_count");
  if (it == element.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    // A count above the signed 64-bit maximum does not fit `viewers` and becomes 0, like a missing
    // one.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// The entry's own start time comes first. When it is no string or does not normalise, the search
// goes on in the "livestream" object instead of ending.
std::optional<std::string> read_started_at(const json& element) {
  if (const json* direct = first_start_member(element); direct != nullptr && direct->is_string()) {
    if (auto normalized = normalize_kick_time(direct->get_ref<const std::string&>())) return normalized;
  }
  const auto livestream = element.find("livestream");
  if (livestream == element.end() || !livestream->is_object()) return std::nullopt;
  const json* nested = first_start_member(*livestream);
  if (nested == nullptr || !nested->is_string()) return std::nullopt;
  return normalize_kick_time(nested->get_ref<const std::string&>());
}

// The slug is the one thing an entry cannot do without, as EntryCollector tells entries apart by
// it; the other fields have fallbacks.
std::optional<FollowedChannel> read_entry(const json& element) {
  if (!element.is_object()) return std::nullopt;
  const std::string* source = slug_source(element);
  if (source == nullptr) return std::nullopt;
  FollowedChannel entry;
  entry.channel_name = kick_slug(*source);
  if (entry.channel_name.empty()) return std::nullopt;

  const auto live = element.find("is_live");
  // The type test must stay before get<bool>, which throws on other JSON types.
  entry.is_live = live != element.end() && live->is_boolean() && live->get<bool>();
  entry.title = string_or_empty(element, "session_title");
  entry.category = string_or_empty(element, "category_name");
  entry.viewers = read_viewers(element);
  entry.avatar_url = string_or_empty(element, "profile_picture");
  if (entry.is_live) entry.started_at = read_started_at(element);
  return entry;
}

// Folds "no body came" and "the body is not a page" into one empty result, so the batch loops
// treat both as a missing page.
std::optional<FollowedPage> parse_optional(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  return parse_followed_page(*body);
}

// The entries gathered so far, each slug once (the first occurrence wins).
class EntryCollector {
 public:
  void add_page(FollowedPage& page) {
    for (FollowedChannel& entry : page.channels) {
      // The set copies the slug before the entry is moved away. Callers read what they need from
      // the page's entries before handing it over.
      if (seen_.insert(entry.channel_name).second) entries_.push_back(std::move(entry));
    }
  }

  std::size_t size() const { return entries_.size(); }
  // Hands out the entries but keeps the seen slugs, so it is called once, as the last step.
  std::vector<FollowedChannel> take() { return std::move(entries_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<FollowedChannel> entries_;
};

template <std::size_t N>
std::vector<std::string> page_urls(const KickEnvironment& env, const std::array<std::uint64_t, N>& cursors) {
  std::vector<std::string> urls;
  urls.reserve(N);
  for (std::uint64_t cursor : cursors) urls.push_back(followed_page_url(env, cursor));
  return urls;
}

// The one request made when the first page of the batch did not come.
asio::awaitable<core::Result<FollowedList>> fetch_first_page_alone(std::shared_ptr<const KickEnvironment> env,
                                                                  KickCredentials credentials) {
  std::string url = followed_page_url(*env, 0);
  std::optional<std::string> no_body;
  // The awaitable is a named variable moved into co_await, as in the other fetches; the g++ 12
  // note in hls_master.cpp tells why a temporary is a danger there.
  auto request = curl_request(*env, std::string("GET"), std::move(url), std::move(credentials), std::move(no_body));
  core::Result<CurlResponse> response = co_await std::move(request);
  if (!response) co_return core::fail(std::move(response.error()));

  // A batch slot holds a body or nothing, while this request yields a status, so 401, 403 and
  // other failures can each get their own message.
  const std::uint16_t status = response->status;
  if (status == 401) co_return core::fail(core::AppError::general(std::string(kSessionExpired)));
  if (status == 403) co_return core::fail(core::AppError::general(std::string(kBlocked)));
  if (status < 200 || status > 299) co_return core::fail(list_unavailable(status));

  // A 2xx answer that is not a page says nothing about the list: it must not
  // read as "follows nobody".
  std::optional<FollowedPage> page = parse_followed_page(response->body);
  if (!page) co_return core::fail(list_unavailable(status));

  EntryCollector collector;
  collector.add_page(*page);
  FollowedList list;
  list.channels = collector.take();
  list.next_cursor = page->next_cursor;
  // Only the next cursor decides here, so an incomplete list has one to go on from.
  list.complete = !page->next_cursor.has_value();
  co_return list;
}

}  // namespace

std::string followed_page_url(const KickEnvironment& env, std::uint64_t cursor) {
  return fmt::format("{}/api/v2/channels/followed?cursor={}", env.web_root, cursor);
}

std::optional<FollowedPage> parse_followed_page(std::string_view body) {
  // With exceptions off, malformed text gives a discarded value, which the object test below turns
  // away as well.
  const json document = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  const auto channels = document.find("channels");
  if (channels == document.end() || !channels->is_array()) return std::nullopt;

  FollowedPage page;
  page.next_cursor = read_cursor(document);
  for (const json& element : *channels) {
    if (auto entry = read_entry(element)) page.channels.push_back(std::move(*entry));
  }
  return page;
}

asio::awaitable<core::Result<FollowedList>> fetch_followed_first_pages(KickApiClient& api,
                                                                      KickCredentials credentials) {
  // This shared owner keeps the environment alive across the suspensions; `api` is not touched
  // after this line.
  const std::shared_ptr<const KickEnvironment> env = api.env;

  std::vector<std::string> urls = page_urls(*env, kFirstBatchCursors);
  // Copied, not moved: the single request or the second batch may still need the credentials.
  std::optional<KickCredentials> batch_credentials = credentials;
  auto batch = run_curl_batch(*env, std::move(urls), std::move(batch_credentials));
  BatchResult bodies = co_await std::move(batch);

  // Bodies are matched to cursors by position: bodies[i] answers kFirstBatchCursors[i].
  std::optional<FollowedPage> first = parse_optional(bodies[0]);
  if (!first) {
    auto alone = fetch_first_page_alone(env, std::move(credentials));
    co_return co_await std::move(alone);
  }

  EntryCollector collector;
  std::optional<std::uint64_t> next_cursor;
  bool complete = false;
  bool gap = false;
  bool last_live = false;

  for (std::size_t i = 0; i < kFirstBatchCursors.size(); ++i) {
    std::optional<FollowedPage> page = i == 0 ? std::move(first) : parse_optional(bodies[i]);
    if (!page) {
      // Pages after a gap are not taken: the head ends here, and the rest of
      // the list is read again from the missing page on.
      next_cursor = kFirstBatchCursors[i];
      gap = true;
      break;
    }
    // Judged on the page as parsed, before the collector drops repeats, so a repeated slug does
    // not make a full page look like the last one.
    if (page->channels.size() < kFollowedPageSize || !page->next_cursor) complete = true;
    next_cursor = page->next_cursor;
    if (!page->channels.empty()) last_live = page->channels.back().is_live;
    collector.add_page(*page);
    if (complete) break;
  }

  // Four full pages with next cursors, the last channel read live: live
  // channels may go on, so the next four pages come at once as well.
  if (!complete && !gap && last_live) {
    std::vector<std::string> more_urls = page_urls(*env, kSecondBatchCursors);
    std::optional<KickCredentials> more_credentials = credentials;
    auto second = run_curl_batch(*env, std::move(more_urls), std::move(more_credentials));
    BatchResult more = co_await std::move(second);
    for (std::size_t i = 0; i < kSecondBatchCursors.size(); ++i) {
      std::optional<FollowedPage> page = parse_optional(more[i]);
      if (!page) {
        // Not an error: the head keeps what came. If the page at 25 is missing, the list ends with
        // the entries of page 20 and goes on from 25.
        next_cursor = kSecondBatchCursors[i];
        break;
      }
      next_cursor = page->next_cursor;
      const bool last = !page->next_cursor || page->channels.size() < kFollowedPageSize;
      collector.add_page(*page);
      if (last) {
        complete = true;
        break;
      }
    }
  }

  FollowedList list;
  list.channels = collector.take();
  list.complete = complete;
  // A short page can end the list and still carry a cursor, which is left out here. An incomplete
  // list has one set, since a page without a cursor would have completed it.
  if (!complete) list.next_cursor = next_cursor;
  co_return list;
}

asio::awaitable<FollowedRemaining> fetch_followed_remaining(KickApiClient& api, KickCredentials credentials,
                                                           std::uint64_t start_cursor, std::size_t entry_limit) {
  const std::shared_ptr<const KickEnvironment> env = api.env;
  // The distance from a pass's first cursor to its last: 5 * 11 = 55, so a pass from 20 asks for
  // 20 to 75.
  constexpr std::uint64_t kPassSpan = kFollowedPageSize * (kFollowedPagesPerPass - 1);

  EntryCollector collector;
  const auto finish = [&collector](FollowedFetchEnd end) {
    FollowedRemaining remaining;
    remaining.channels = collector.take();
    remaining.end = end;
    return remaining;
  };

  std::uint64_t pass_cursor = start_cursor;
  for (std::size_t pass = 0; pass < kFollowedPassLimit; ++pass) {
    // Tested before the request, so a limit of 0 costs no request.
    if (collector.size() >= entry_limit) co_return finish(FollowedFetchEnd::EntryLimit);
    // Cursors past the 64-bit range cannot be asked for.
    if (pass_cursor > std::numeric_limits<std::uint64_t>::max() - kPassSpan) {
      co_return finish(FollowedFetchEnd::CursorStuck);
    }

    std::vector<std::string> urls;
    urls.reserve(kFollowedPagesPerPass);
    for (std::size_t i = 0; i < kFollowedPagesPerPass; ++i) {
      urls.push_back(followed_page_url(*env, pass_cursor + i * kFollowedPageSize));
    }
    std::optional<KickCredentials> batch_credentials = credentials;
    auto batch = run_curl_batch(*env, std::move(urls), std::move(batch_credentials));
    BatchResult bodies = co_await std::move(batch);

    std::optional<std::uint64_t> last_next;
    for (std::size_t i = 0; i < kFollowedPagesPerPass; ++i) {
      std::optional<FollowedPage> page = parse_optional(bodies[i]);
      if (!page) co_return finish(FollowedFetchEnd::PageMissing);
      const bool last = page->channels.size() < kFollowedPageSize || !page->next_cursor;
      collector.add_page(*page);
      // The end is tested before the limit, so a last page that also reaches the limit is reported
      // as EndOfList.
      if (last) co_return finish(FollowedFetchEnd::EndOfList);
      if (collector.size() >= entry_limit) co_return finish(FollowedFetchEnd::EntryLimit);
      last_next = page->next_cursor;
    }

    // Only the twelfth page's cursor steers the next pass.
    if (!last_next || *last_next <= pass_cursor) co_return finish(FollowedFetchEnd::CursorStuck);
    // Strictly greater than the old start, so passes cannot loop. It may still lie inside the pass
    // just read, such as 50 after a pass from 20; the collector then drops the repeats.
    pass_cursor = *last_next;
  }
  co_return finish(FollowedFetchEnd::PassLimit);
}

}  // namespace vantorel::services::kick_api
