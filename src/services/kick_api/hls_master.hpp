#pragma once

// HLS master playlists: the fetch through the shared HTTP client and the
// reading of its variant entries ("#EXT-X-STREAM-INF") into the quality list
// the page shows, best first, one variant per label.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "services/kick_api/client.hpp"
#include "services/kick_api/url_guard.hpp"

namespace vantorel::services::kick_api {

struct HlsVariant {
  std::size_t index = 0;  // position in the returned list
  std::string label;      // "1080p60", "720p", "2500k" or "Kaynak"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<double> fps;  // only a positive finite frame rate
  std::uint64_t bandwidth = 0;
  std::string url;

  bool operator==(const HlsVariant&) const = default;
};

// The variant entry: the tag, the rest of its line, line breaks (blank lines
// included), the next non-empty line. Read by a hand scanner that follows this
// pattern exactly (leftmost matches, no overlap).
inline constexpr std::string_view kStreamInfPattern = "#EXT-X-STREAM-INF:([^\\r\\n]+)[\\r\\n]+([^\\r\\n]+)";
// The most a master playlist body may hold.
inline constexpr std::size_t kMaxPlaylistBytes = 50331648;
// The label of a variant that gives neither a height nor a bandwidth.
inline constexpr std::string_view kSourceLabel = "Kaynak";

// One match of the entry pattern: the attribute text and the line after it.
struct StreamInfEntry {
  std::string_view attributes;
  std::string_view uri_line;
};

// Every match of the entry pattern in `text`, in order.
std::vector<StreamInfEntry> find_stream_inf_entries(std::string_view text);

// The value of attribute `name` in one entry's attribute text: the first
// comma-separated piece (trimmed) that begins with `name` + "=", with its
// surrounding double quotes and white space removed. Quoted commas are not
// special.
std::optional<std::string> stream_inf_attribute(std::string_view attributes, std::string_view name);

// The variants of a master playlist, best first (height, then rounded frame
// rate, then bandwidth, ties in playlist order), one per label, numbered from
// 0. Relative URIs are resolved against `base_url`; when that does not parse
// they stay as written. Never fails: unusable entries are left out.
std::vector<HlsVariant> parse_master_playlist(std::string_view text, std::string_view base_url);

// The same, for URLs the program is about to fetch: an entry whose URL the
// guard refuses is left out before ordering, and the kept URLs are the
// guard's normal form.
std::vector<HlsVariant> parse_master_playlist(std::string_view text, std::string_view base_url,
                                              const UrlPolicy& guard);

// Fetches a master playlist with the shared HTTP client (on the client's
// blocking pool) and reads its variants. The URL passes the guard first.
// Relative variant URIs are resolved against the URL the answer came from
// after redirects, and every variant URL passes the guard.
//   refused URL          -> the guard's error, no request
//   no answer            -> Network
//   401, 403, 404        -> StreamUnavailable "Yayın akışı reddedildi (imza süresi dolmuş olabilir)"
//   410                  -> StreamUnavailable "Yayın akışı sona erdi"
//   other non-2xx        -> StreamUnavailable "Akış sunucusu HTTP N döndürdü"
//   body over the cap    -> StreamUnavailable "Akış parçası izin verilen boyutu aşıyor"
//   empty body           -> StreamUnavailable "Akış sunucusu boş yanıt döndürdü"
boost::asio::awaitable<core::Result<std::vector<HlsVariant>>> fetch_master_playlist(KickApiClient& api,
                                                                                    std::string url);

// The JSON form the page receives: keys "index", "label", "width", "height",
// "fps" (number or null), "bandwidth", "url" in this order.
nlohmann::ordered_json variant_to_json(const HlsVariant& variant);
nlohmann::ordered_json variants_to_json(const std::vector<HlsVariant>& variants);

}  // namespace vantorel::services::kick_api
