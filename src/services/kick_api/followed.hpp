#pragma once

// The signed-in user's follow list, read page by page from the Kick web API.
// Pages hold five channels and are addressed by an entry offset, the cursor.
// The head of the list comes first (one or two credentialed curl batches) so
// that live channels show quickly; the rest follows in passes of twelve pages.
// Nothing here keeps state between calls, and nothing is logged.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "services/kick_api/client.hpp"
#include "services/kick_api/curl.hpp"

namespace vantorel::services::kick_api {

// Entries per page: the cursor step, and a shorter page is the last one.
inline constexpr std::uint64_t kFollowedPageSize = 5;
// Pages of one pass of fetch_followed_remaining, and its most passes.
inline constexpr std::size_t kFollowedPagesPerPass = 12;
inline constexpr std::size_t kFollowedPassLimit = 8;

// One entry of the follow list.
struct FollowedChannel {
  std::string channel_name;  // normalised slug, never empty
  std::string title;
  std::string category;
  std::string avatar_url;
  std::optional<std::string> started_at;  // RFC 3339; only for a live entry
  std::int64_t viewers = 0;
  bool is_live = false;

  bool operator==(const FollowedChannel&) const = default;
};

// One parsed page: its entries in page order (repeats kept) and where the
// next page starts.
struct FollowedPage {
  std::vector<FollowedChannel> channels;
  std::optional<std::uint64_t> next_cursor;
};

// The head of the follow list. `complete`: the end of the list was seen.
// When it is false, `next_cursor` is always set: the cursor from which
// fetch_followed_remaining has to go on. A page that did not come ends the
// head there, so the rest is read again from that page's cursor.
struct FollowedList {
  std::vector<FollowedChannel> channels;  // list order, each slug once
  std::optional<std::uint64_t> next_cursor;
  bool complete = false;
};

// How fetch_followed_remaining stopped.
enum class FollowedFetchEnd {
  EndOfList,    // a page with fewer than five entries or without a next cursor
  EntryLimit,   // the caller's entry limit was reached
  PageMissing,  // a page did not come or did not read: what follows is unknown
  PassLimit,    // every pass ran and the list still went on
  CursorStuck,  // the last page of a pass pointed back to (or before) the pass's start
};

// The rest of the follow list and how its fetching ended.
struct FollowedRemaining {
  std::vector<FollowedChannel> channels;  // each slug once
  FollowedFetchEnd end = FollowedFetchEnd::EndOfList;

  // Ended normally: the end of the list or the caller's entry limit.
  bool ended_normally() const { return end == FollowedFetchEnd::EndOfList || end == FollowedFetchEnd::EntryLimit; }
  // Read as far as the fetch goes: the end of the list, the entry limit or the
  // pass limit (the fetch's own bounds), not a page that did not come or a
  // cursor that went back. Only such a list may rewrite the favourites.
  bool whole_list_read() const { return ended_normally() || end == FollowedFetchEnd::PassLimit; }
};

// env.web_root + "/api/v2/channels/followed?cursor=" + cursor.
std::string followed_page_url(const KickEnvironment& env, std::uint64_t cursor);

// One page answer in the program's form; nothing when the body is not a JSON
// object with a "channels" array.
std::optional<FollowedPage> parse_followed_page(std::string_view body);

// Cursors 0 to 15 in one credentialed batch, then 20 to 35 when those four
// pages were full and the last channel read is live. When the first page did
// not come, one single request is made instead; only that request can fail.
boost::asio::awaitable<core::Result<FollowedList>> fetch_followed_first_pages(KickApiClient& api,
                                                                             KickCredentials credentials);

// The list from `start_cursor` on, in passes of twelve pages, until its end,
// `entry_limit` entries (the last page's new entries are all kept), a page
// that did not come, or the pass limit. Never fails.
boost::asio::awaitable<FollowedRemaining> fetch_followed_remaining(KickApiClient& api, KickCredentials credentials,
                                                                  std::uint64_t start_cursor,
                                                                  std::size_t entry_limit);

}  // namespace vantorel::services::kick_api
