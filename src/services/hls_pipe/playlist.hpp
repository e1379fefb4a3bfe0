#pragma once

// The media playlist reader of the pipe: one pass over an HLS playlist's lines
// that collects its full segments, low-latency parts and prefetch hints as
// `HlsSegment` records with absolute addresses and identity keys, and the few
// playlist-wide facts the session needs (master, encrypted, fMP4, ended,
// target duration, media sequence, server clock, running time).
//
// Reading never fails: unknown lines, unreadable values and entries whose
// address cannot be resolved are skipped. No state is kept between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/hls_pipe/types.hpp"

namespace vantorel::services::hls_pipe {

// Reads one playlist. `playlist_url` is the address the text came from (after
// redirects); relative entry URIs are resolved against it. When it does not
// parse as a URL only absolute entry URIs are kept.
MediaPlaylist parse_media_playlist(std::string_view playlist_url, std::string_view text);

// The attributes of a tag (the text after its colon): comma-separated
// KEY=VALUE pieces, commas inside double quotes included in the value. Keys
// are trimmed and upper-cased (ASCII); values are trimmed, stripped of the
// double quotes at both ends and trimmed again. Pieces without "=" are
// dropped; text order and duplicates are kept.
std::vector<std::pair<std::string, std::string>> split_attribute_list(std::string_view text);

// "LENGTH[@OFFSET]" as (offset, length). Without an offset the range starts at
// `next_offset`. A valid range moves `next_offset` to its end (saturating); an
// invalid one leaves it alone and gives nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view text,
                                                                         std::uint64_t& next_offset);

// `uri` as an absolute URL in its normal (browser) form: as it stands when it
// is absolute, else resolved against `base` (the playlist's URL text). Nothing
// for empty text, for a relative URI without a usable base, or when the result
// is not a URL. Relative references are resolved against bases with a
// network scheme (http, https, ws, wss, ftp) and file URLs only.
std::optional<std::string> resolve_uri(const std::optional<std::string>& base, std::string_view uri);

// Whether an address names a fragmented-MP4 file: its text before the first
// "?" ends with ".m4s", ".mp4", ".cmfv", ".cmfa" or ".init" (ASCII case
// ignored).
bool is_fmp4_uri(std::string_view uri);

// The key under which an entry is recognised again in later playlists: the URL
// without its fragment, its query re-encoded as a form with every "dna" pair
// dropped (no "?" when nothing is left), and for a byte range "@OFFSET+LENGTH"
// appended. Never requested.
std::string identity_key(std::string_view uri,
                         const std::optional<std::pair<std::uint64_t, std::uint64_t>>& byte_range);

namespace detail {

// Decimal floating-point text: optional sign, digits with an optional fraction
// and exponent, or inf / infinity / nan in any case. Anything else is nothing.
std::optional<double> parse_float(std::string_view text);
// Decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// An RFC 3339 date-time ("T", "t" or a space between date and time; "Z", "z"
// or a numeric offset) as milliseconds since the Unix epoch, the part below a
// millisecond dropped.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace detail

}  // namespace vantorel::services::hls_pipe
