/*
 * Reads playlist text in one pass over its lines and builds the key by which an entry is known
 * again. A tag line leaves its value in local variables and the next address line uses them up, so
 * line order decides which duration, range and date a segment gets. Full segments, parts and
 * prefetch hints are resolved against the playlist address first and then pass through one
 * builder, which also makes their key. The number and time readers give nothing on bad text, and
 * the pass then keeps the value it had; a bad byte range instead means no range.
 */
#include "services/hls_pipe/playlist.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/ascii.hpp"
#include "core/rfc3339.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"

namespace vantorel::services::hls_pipe {

namespace {

using core::ascii::is_digit;
using core::ascii::hex_value;
using core::ascii::iequals;
using core::ascii::to_lower;
using core::ascii::to_upper;

using ByteRange = std::pair<std::uint64_t, std::uint64_t>;
namespace unicode = core::unicode;

// Tags are matched as case-sensitive prefixes. The colon belongs to the name of each tag that
// carries a value, so what follows the prefix is the value itself, and "#EXT-X-PART:" does not
// match a line that begins "#EXT-X-PART-INF:".
constexpr std::string_view kStreamInf = "#EXT-X-STREAM-INF:";
constexpr std::string_view kTargetDuration = "#EXT-X-TARGETDURATION:";
constexpr std::string_view kMediaSequence = "#EXT-X-MEDIA-SEQUENCE:";
constexpr std::string_view kLiveTotalSecs = "#EXT-X-NET-LIVE-VIDEO-TOTAL-SECS:";
constexpr std::string_view kLegacyTotalSecs = "#EXT-X-TWITCH-TOTAL-SECS:";
constexpr std::string_view kKey = "#EXT-X-KEY:";
constexpr std::string_view kMap = "#EXT-X-MAP:";
constexpr std::string_view kEndList = "#EXT-X-ENDLIST";
constexpr std::string_view kDateRange = "#EXT-X-DATERANGE:";
constexpr std::string_view kProgramDateTime = "#EXT-X-PROGRAM-DATE-TIME:";
constexpr std::string_view kExtInf = "#EXTINF:";
constexpr std::string_view kByteRange = "#EXT-X-BYTERANGE:";
constexpr std::string_view kPart = "#EXT-X-PART:";
constexpr std::string_view kPrefetch = "#EXT-X-PREFETCH:";

// A part without a usable DURATION.
constexpr double kDefaultPartDuration = 0.5;



// The size test has to come first: with a text shorter than the suffix the unsigned subtraction
// would wrap.
bool ends_with_ignore_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

// NaN already fails the comparison with zero, so the second test is there for infinity.
bool positive_finite(double value) { return value > 0.0 && std::isfinite(value); }

// Narrows parse_float, which also lets negative numbers, infinity and NaN through. The playlist
// pass relies on this: it uses 0 to mean "no duration".
std::optional<double> positive_float(std::string_view text) {
  auto value = detail::parse_float(text);
  if (!value || !positive_finite(*value)) return std::nullopt;
  return value;
}

// ---- attribute lists ------------------------------------------------------------

// Calls `visit(key, value)` for every attribute in text order. The key is
// trimmed but keeps its case; callers compare it ignoring ASCII case.
template <class Visit>
void for_each_attribute(std::string_view text, Visit&& visit) {
  // Handles one piece between commas. It is cut at the first "=", so later ones stay in the value:
  // URI="a.ts?x=1" gives the key URI and the value a.ts?x=1. Key and value are views into the
  // caller's text and must not outlive it.
  const auto finish = [&visit](std::string_view piece) {
    piece = unicode::trim(piece);
    if (piece.empty()) return;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = unicode::trim(piece.substr(0, eq));
    std::string_view value = unicode::trim(piece.substr(eq + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    visit(key, unicode::trim(value));
  };
  // Each double quote flips the flag and a comma splits only while it is off. A="x,y",B=1 is
  // therefore cut once, at the second comma. After an unclosed quote the rest of the text is one
  // piece.
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == ',' && !quoted) {
      finish(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece has no comma behind it. For an empty text, or one that ends in a comma, the
  // piece is empty and is dropped.
  finish(text.substr(start));
}

// With duplicate attributes the first one wins. The result is a view into `text`.
std::optional<std::string_view> first_attribute(std::string_view text, std::string_view name) {
  std::optional<std::string_view> found;
  for_each_attribute(text, [&](std::string_view key, std::string_view value) {
    if (!found && iequals(key, name)) found = value;
  });
  return found;
}

// ---- URLs -----------------------------------------------------------------------


// ---- identity keys --------------------------------------------------------------


// One name or value of a form: "+" is a space, percent escapes are bytes,
// and the bytes are read as UTF-8 (invalid sequences become U+FFFD).
std::string form_decode(std::string_view text) {
  std::string out = core::url::percent_decode(text, core::url::PlusSign::Space);
  // Checked after decoding, because the escapes themselves can spell bad bytes: "%FF" is plain
  // ASCII before this step and a lone invalid byte after it.
  if (!unicode::is_valid_utf8(out)) return unicode::to_valid_utf8(out);
  return out;
}

// Appends to `out` byte by byte, so a character of several bytes becomes several escapes: "é" in
// UTF-8 gives "%C3%A9". The cast to unsigned matters where char is signed, as a negative value
// would index outside the digit table.
void form_encode(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

// The largest 64-bit value has 20 digits, so 24 places always suffice and the error code needs no
// test.
void append_decimal(std::string& out, std::uint64_t value) {
  std::array<char, 24> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), result.ptr);
}

// The key of an address already in its normal form. In a serialised URL the
// first "#" starts the fragment and the first "?" before it the query.
std::string key_of_normal_url(std::string_view href, const std::optional<ByteRange>& byte_range) {
  const std::string_view without_fragment = href.substr(0, href.find('#'));
  const std::size_t question = without_fragment.find('?');
  std::string key;
  // 42 is room for "@", "+" and two numbers of up to 20 digits. It is a hint only; re-encoding the
  // query can make the key longer than the address.
  key.reserve(without_fragment.size() + (byte_range ? 42 : 0));
  key.append(without_fragment.substr(0, question));
  if (question != std::string_view::npos) {
    std::string_view query = without_fragment.substr(question + 1);
    bool first = true;
    while (true) {
      const std::size_t amp = query.find('&');
      const std::string_view item = query.substr(0, amp);
      // Empty items, as in "a=1&&b=2" or after a trailing "&", leave no trace in the key, and "a"
      // and "a=" both come out as "a=". Such spellings of one query share a key.
      if (!item.empty()) {
        const std::size_t eq = item.find('=');
        std::string name = form_decode(item.substr(0, eq));
        // Compared after decoding, so an escaped spelling such as "%64na" is dropped as well.
        if (!iequals(name, "dna")) {
          const std::string value =
              eq == std::string_view::npos ? std::string() : form_decode(item.substr(eq + 1));
          // The "?" is written with the first pair that is kept, not with the first pair read, so
          // a dropped pair at the front leaves no stray separator.
          key += first ? '?' : '&';
          first = false;
          form_encode(key, name);
          key += '=';
          form_encode(key, value);
        }
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  // Several entries can be ranges of the same file and differ in nothing else; without this suffix
  // they would share one key.
  if (byte_range) {
    key += '@';
    append_decimal(key, byte_range->first);
    key += '+';
    append_decimal(key, byte_range->second);
  }
  return key;
}

}  // namespace

// ---- numbers and times ------------------------------------------------------------

namespace detail {

// The sign is taken off first because std::from_chars does not accept a leading "+". The scan
// below then checks the whole form by hand and notes where the digits lie, which the out-of-range
// case needs later. A second sign, as in "+-1", fails that scan.
std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (iequals(text, "inf") || iequals(text, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  const std::size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  const std::size_t int_end = i;
  std::size_t frac_start = i;
  std::size_t frac_end = i;
  if (i < text.size() && text[i] == '.') {
    frac_start = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    frac_end = i;
  }
  // One digit on either side of the point is enough: ".5" and "5." pass here, "." does not.
  if (int_end == int_start && frac_end == frac_start) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exponent_negative = text[i] == '-';
      ++i;
    }
    const std::size_t digits_start = i;
    while (i < text.size() && is_digit(text[i])) {
      // Stops growing once it has reached a billion, so a long run of digits cannot overflow the
      // 64-bit value. The remaining digits are still read, as the text must be used up to its end.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == digits_start) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  // Trailing text rejects the whole number: "4.0s" gives nothing, not 4.
  if (i != text.size()) return std::nullopt;

  double value = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the decimal magnitude decides which.
    std::int64_t magnitude = exponent;
    // std::from_chars leaves `value` untouched here, so the result is chosen by the place of the
    // first nonzero digit. "1e400" has one integer digit, magnitude 401, and becomes infinity.
    // "0.001e-400" has two zeros after the point, magnitude -402, and becomes 0.
    std::size_t k = int_start;
    while (k < int_end && text[k] == '0') ++k;
    if (k < int_end) {
      magnitude += static_cast<std::int64_t>(int_end - k);
    } else {
      std::size_t f = frac_start;
      while (f < frac_end && text[f] == '0') ++f;
      magnitude -= static_cast<std::int64_t>(f - frac_start);
    }
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161 the digit 5 still fits and gives the 64-bit maximum; for the digit 6 the
    // limit drops to 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  const auto value = core::rfc3339::parse(text, core::rfc3339::LeapSecond::Accept);
  if (!value) return std::nullopt;
  // The sub-millisecond part is dropped, also before the epoch.
  return core::rfc3339::epoch_seconds(*value) * 1000 + value->nanos / 1'000'000;
}

}  // namespace detail

// ---- public helpers ---------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> split_attribute_list(std::string_view text) {
  // Keys and values are copied, so unlike the result of first_attribute these may outlive `text`.
  std::vector<std::pair<std::string, std::string>> out;
  for_each_attribute(text, [&out](std::string_view key, std::string_view value) {
    std::string upper(key);
    for (char& c : upper) c = to_upper(c);
    out.emplace_back(std::move(upper), std::string(value));
  });
  return out;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view text,
                                                                         std::uint64_t& next_offset) {
  // The pair is in the reverse order of the text. "100@50" gives (50, 100) and moves `next_offset`
  // to 150; a following "30" then gives (150, 30) and moves it to 180.
  text = unicode::trim(text);
  if (text.empty()) return std::nullopt;
  const std::size_t at = text.find('@');
  const auto length = detail::parse_unsigned(unicode::trim(text.substr(0, at)));
  if (!length) return std::nullopt;
  std::uint64_t offset = next_offset;
  if (at != std::string_view::npos) {
    const auto written = detail::parse_unsigned(unicode::trim(text.substr(at + 1)));
    if (!written) return std::nullopt;
    offset = *written;
  }
  // Comparing the length with the room left avoids computing a sum that could wrap.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - offset;
  next_offset = *length > room ? std::numeric_limits<std::uint64_t>::max() : offset + *length;
  return ByteRange{offset, *length};
}

std::optional<std::string> resolve_uri(const std::optional<std::string>& base, std::string_view uri) {
  const core::url::ReferenceBase parsed(base ? core::url::parse(*base) : std::nullopt);
  return core::url::resolve(parsed, uri);
}

bool is_fmp4_uri(std::string_view uri) {
  // The query is cut off first, so "seg.m4s?x=1" counts and "seg.ts?f=a.mp4" does not.
  const std::string_view name = uri.substr(0, uri.find('?'));
  for (std::string_view suffix : {".m4s", ".mp4", ".cmfv", ".cmfa", ".init"}) {
    if (ends_with_ignore_case(name, suffix)) return true;
  }
  return false;
}

std::string identity_key(std::string_view uri,
                         const std::optional<std::pair<std::uint64_t, std::uint64_t>>& byte_range) {
  // Normalises first, so that different spellings of one address get one key; text that is no URL
  // is keyed as it stands. The playlist pass calls key_of_normal_url directly because its
  // addresses come out of resolving already.
  if (auto parsed = core::url::parse(uri)) return key_of_normal_url(parsed->href(), byte_range);
  return key_of_normal_url(uri, byte_range);
}

// ---- the playlist -----------------------------------------------------------------

MediaPlaylist parse_media_playlist(std::string_view playlist_url, std::string_view text) {
  MediaPlaylist playlist;
  const core::url::ReferenceBase base(core::url::parse(playlist_url));

  // Tag values wait here for the address line they describe. They are cleared there, so none
  // carries over to a later segment.
  double pending_duration = 0.0;  // 0: none (valid durations are positive)
  std::optional<std::int64_t> pending_date_time;
  std::optional<ByteRange> pending_range;
  bool skip_next_uri = false;
  // Running ends of the byte ranges, one for segments and one for parts. A part's range without an
  // offset continues the previous part's range, not the segment's.
  std::uint64_t segment_offset = 0;
  std::uint64_t part_offset = 0;
  double last_segment_duration = 0.0;  // 0: no full segment yet

  const auto make_entry = [&playlist](std::string uri, const std::optional<ByteRange>& range, double duration,
                                      bool independent, std::uint8_t kind) {
    // One such address marks the whole playlist, whichever kind of entry it belongs to.
    if (is_fmp4_uri(uri)) playlist.fmp4 = true;
    HlsSegment entry;
    entry.byte_range = range;
    // Holds the identity key, not an address to fetch. It must be made before the next line moves
    // `uri` away.
    entry.request_url = key_of_normal_url(uri, range);
    entry.uri = std::move(uri);
    entry.duration = duration;
    entry.independent = independent;
    entry.kind = kind;
    return entry;
  };

  std::size_t position = 0;
  // The test includes the end of the text so that a last line without a newline is read; that line
  // sets the position one past the end, which stops the loop. Empty text, or a final newline,
  // gives one more empty line, which is skipped.
  while (position <= text.size()) {
    const std::size_t newline = text.find('\n', position);
    std::string_view line =
        text.substr(position, newline == std::string_view::npos ? std::string_view::npos : newline - position);
    position = newline == std::string_view::npos ? text.size() + 1 : newline + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = unicode::trim(line);
    if (line.empty()) continue;

    // To be called only once the prefix has matched: on a shorter line substr could throw.
    const auto rest_after = [&line](std::string_view prefix) { return line.substr(prefix.size()); };

    if (line.starts_with(kStreamInf)) {
      playlist.is_master = true;
      // Keeps the variant's address from being taken for a segment. The flag outlasts blank lines
      // and other tags until an address line comes.
      skip_next_uri = true;
    } else if (line.starts_with(kTargetDuration)) {
      if (auto value = positive_float(unicode::trim(rest_after(kTargetDuration)))) playlist.target_duration = *value;
    } else if (line.starts_with(kMediaSequence)) {
      if (auto value = detail::parse_unsigned(unicode::trim(rest_after(kMediaSequence)))) {
        playlist.media_sequence = *value;
      }
    } else if (line.starts_with(kLiveTotalSecs) || line.starts_with(kLegacyTotalSecs)) {
      const std::string_view rest =
          line.starts_with(kLiveTotalSecs) ? rest_after(kLiveTotalSecs) : rest_after(kLegacyTotalSecs);
      if (auto value = positive_float(unicode::trim(rest))) playlist.live_total_secs = *value;
    } else if (line.starts_with(kKey)) {
      if (auto method = first_attribute(rest_after(kKey), "METHOD")) {
        // Never set back: a later METHOD=NONE does not undo an earlier encrypted key. A key line
        // without a METHOD changes nothing.
        if (!iequals(*method, "NONE")) playlist.encrypted = true;
      }
    } else if (line.starts_with(kMap)) {
      playlist.fmp4 = true;
    } else if (line.starts_with(kEndList)) {
      playlist.end_list = true;
    } else if (line.starts_with(kDateRange)) {
      const std::string_view rest = rest_after(kDateRange);
      const auto server_time = first_attribute(rest, "X-SERVER-TIME");
      // The server clock in seconds is preferred; if it is missing or not a positive number, the
      // start date of a "timestamp" range is used. 1700000000.1234 becomes 1700000000123 ms. The
      // last usable line in the playlist wins.
      if (auto seconds = server_time ? positive_float(*server_time) : std::nullopt) {
        const double millis = std::round(*seconds * 1000.0);
        // 2^63 is the first double beyond the signed 64-bit range.
        playlist.server_time_ms = millis >= 9223372036854775808.0 ? std::numeric_limits<std::int64_t>::max()
                                                                  : static_cast<std::int64_t>(millis);
      } else if (auto kind = first_attribute(rest, "CLASS"); kind && iequals(*kind, "timestamp")) {
        if (auto start = first_attribute(rest, "START-DATE")) {
          if (auto millis = detail::parse_rfc3339_ms(*start)) playlist.server_time_ms = *millis;
        }
      }
    } else if (line.starts_with(kProgramDateTime)) {
      if (auto millis = detail::parse_rfc3339_ms(unicode::trim(rest_after(kProgramDateTime)))) {
        pending_date_time = *millis;
      }
    } else if (line.starts_with(kExtInf)) {
      const std::string_view rest = rest_after(kExtInf);
      // The duration ends at the first comma, where the title starts; without a comma the whole
      // rest is read.
      if (auto value = positive_float(unicode::trim(rest.substr(0, rest.find(','))))) pending_duration = *value;
    } else if (line.starts_with(kByteRange)) {
      // Assigned even when unreadable, so a bad line also clears a range set before it. The
      // running offset moves here, at the tag, not at the address line.
      pending_range = parse_byte_range(rest_after(kByteRange), segment_offset);
    } else if (line.starts_with(kPart)) {
      // Collects the four attributes in one walk over the line, keeping the first of any
      // duplicates.
      std::optional<std::string_view> uri_text, duration_text, independent_text, range_text;
      for_each_attribute(rest_after(kPart), [&](std::string_view key, std::string_view value) {
        if (!uri_text && iequals(key, "URI")) uri_text = value;
        if (!duration_text && iequals(key, "DURATION")) duration_text = value;
        if (!independent_text && iequals(key, "INDEPENDENT")) independent_text = value;
        if (!range_text && iequals(key, "BYTERANGE")) range_text = value;
      });
      if (!uri_text) continue;
      auto uri = core::url::resolve(base, *uri_text);
      if (!uri) continue;
      const auto duration = duration_text ? positive_float(*duration_text) : std::nullopt;
      const bool independent = independent_text && iequals(*independent_text, "YES");
      const auto range = range_text ? parse_byte_range(*range_text, part_offset) : std::nullopt;
      // A part leaves the pending values alone: a duration or date written above it belongs to the
      // full segment whose address comes further down.
      playlist.parts.push_back(make_entry(std::move(*uri), range, duration.value_or(kDefaultPartDuration),
                                          independent, kSegmentKindPart));
    } else if (line.starts_with(kPrefetch)) {
      auto uri = core::url::resolve(base, rest_after(kPrefetch));
      if (!uri) continue;
      // A hint carries no duration, so the last full segment above it lends one, else the target
      // duration held to 1 to 4.5 s. The outer limits apply to both: a last segment of 12 s gives
      // 10, and a target of 6 s with no segment yet gives 4.5.
      const double duration =
          std::clamp(last_segment_duration > 0.0 ? last_segment_duration : std::clamp(playlist.target_duration, 1.0, 4.5),
                     0.5, 10.0);
      playlist.prefetch.push_back(make_entry(std::move(*uri), std::nullopt, duration, true, kSegmentKindPrefetch));
    } else if (line.starts_with('#')) {
      // Other tags and comments.
    } else if (skip_next_uri) {
      // A variant's address in a master playlist.
      skip_next_uri = false;
    } else {
      auto uri = core::url::resolve(base, line);
      if (uri) {
        // Without a usable EXTINF the target duration stands in, held to 1 to 6 s: a target of 10
        // gives 6.
        const double duration =
            pending_duration > 0.0 ? pending_duration : std::clamp(playlist.target_duration, 1.0, 6.0);
        HlsSegment entry = make_entry(std::move(*uri), pending_range, duration, true, kSegmentKindFull);
        entry.program_date_time = pending_date_time;
        playlist.segments.push_back(std::move(entry));
        last_segment_duration = duration;
      }
      // Cleared even when the address did not resolve, or the dropped segment's range, duration
      // and date would pass to the next one.
      pending_range.reset();
      pending_duration = 0.0;
      pending_date_time.reset();
    }
  }
  return playlist;
}

}  // namespace vantorel::services::hls_pipe
