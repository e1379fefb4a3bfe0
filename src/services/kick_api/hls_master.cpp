/*
 * Fetches an HLS master playlist and turns its variant entries into an ordered, numbered quality
 * list. The scanner yields views into the text, variant_of builds a variant with its own strings
 * from each, and the list is then sorted, thinned to one variant per label and numbered. Both
 * parse functions share this path and differ only in whether a URL policy filters the entries. The
 * fetch checks the address, runs the request on the blocking pool and judges status and size
 * before it parses.
 */
#include "services/kick_api/hls_master.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "core/http_client.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"

namespace vantorel::services::kick_api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStreamInfTag = "#EXT-X-STREAM-INF:";

constexpr std::string_view kRefusedText = "Yayın akışı reddedildi (imza süresi dolmuş olabilir)";
constexpr std::string_view kEndedText = "Yayın akışı sona erdi";
constexpr std::string_view kTooLargeText = "Akış parçası izin verilen boyutu aşıyor";
constexpr std::string_view kEmptyText = "Akış sunucusu boş yanıt döndürdü";

bool is_line_break(char c) { return c == '\r' || c == '\n'; }

// An unsigned decimal number: an optional leading "+", then digits only,
// within the range of T.
template <class T>
std::optional<T> read_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Tested before multiplying so that the value cannot wrap. With 32 bits, after 429496729 a
    // digit 5 still fits and gives 4294967295; a digit 6 is refused.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// A decimal floating-point number (optional sign, fraction and exponent),
// the whole text.
std::optional<double> read_float(std::string_view text) {
  // std::from_chars takes no leading '+', so one is removed. It stays when another sign follows,
  // so "+-5" fails instead of reading as -5.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The pointer test refuses trailing text such as "30x". "inf" and "nan" do pass, so the caller
  // tests for a finite value.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The frame rate rounded to a whole number (halves away from zero), limited
// to 0..4294967295; 0 without a frame rate.
std::uint32_t rounded_fps(const std::optional<double>& fps) {
  if (!fps) return 0;
  const double r = std::round(*fps);
  // The negated comparison also catches NaN. Together with the upper limit it keeps the cast in
  // range, outside of which the result is undefined.
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

// Height 1080 at 59.94 gives "1080p60"; 720 at 30 gives "720p", as rates that round below 50 are
// not named; bandwidth 2500000 without a height gives "2500k". order_and_number drops variants by
// equal label, so a change here also changes which ones survive.
std::string label_of(const HlsVariant& v) {
  if (v.height != 0 && v.fps) {
    const std::uint32_t fps = rounded_fps(v.fps);
    if (fps >= 50) return fmt::format("{}p{}", v.height, fps);
  }
  if (v.height != 0) return fmt::format("{}p", v.height);
  if (v.bandwidth != 0) return fmt::format("{}k", v.bandwidth / 1000);
  return std::string(kSourceLabel);
}

// The variant of one entry before ordering, or nothing when its URI line is unusable.
std::optional<HlsVariant> variant_of(const StreamInfEntry& entry, const std::optional<std::string>& base) {
  const std::string_view uri = core::unicode::trim(entry.uri_line);
  // A line starting with '#' is a tag or comment, so the entry has no address.
  if (uri.empty() || uri.starts_with('#')) return std::nullopt;

  HlsVariant v;
  if (auto absolute = core::url::parse(uri)) {
    v.url = absolute->href();
  } else if (!base) {
    v.url = std::string(uri);
  } else {
    auto resolved = core::url::resolve(*base, uri);
    if (!resolved) return std::nullopt;
    v.url = std::move(*resolved);
  }

  if (auto resolution = stream_inf_attribute(entry.attributes, "RESOLUTION")) {
    const std::size_t x = resolution->find('x');
    if (x != std::string::npos) {
      const auto width = read_unsigned<std::uint32_t>(std::string_view(*resolution).substr(0, x));
      const auto height = read_unsigned<std::uint32_t>(std::string_view(*resolution).substr(x + 1));
      // Taken together or not at all: "1920x" leaves both at 0, and the label falls back to the
      // bandwidth.
      if (width && height) {
        v.width = *width;
        v.height = *height;
      }
    }
  }
  if (auto rate = stream_inf_attribute(entry.attributes, "FRAME-RATE")) {
    const auto fps = read_float(*rate);
    if (fps && std::isfinite(*fps) && *fps > 0) v.fps = *fps;
  }
  if (auto bandwidth = stream_inf_attribute(entry.attributes, "BANDWIDTH")) {
    v.bandwidth = read_unsigned<std::uint64_t>(*bandwidth).value_or(0);
  }
  // Comes last because the label is built from the height, frame rate and bandwidth set above.
  v.label = label_of(v);
  return v;
}

std::vector<HlsVariant> order_and_number(std::vector<HlsVariant> variants) {
  if (variants.size() >= 2) {
    std::stable_sort(variants.begin(), variants.end(), [](const HlsVariant& a, const HlsVariant& b) {
      if (a.height != b.height) return a.height > b.height;
      // Compared as rounded, so 59.94 and 60 tie and the bandwidth decides.
      const std::uint32_t fa = rounded_fps(a.fps);
      const std::uint32_t fb = rounded_fps(b.fps);
      if (fa != fb) return fa > fb;
      return a.bandwidth > b.bandwidth;
    });
  }
  std::vector<HlsVariant> kept;
  kept.reserve(variants.size());
  for (HlsVariant& v : variants) {
    // Runs after the sort, so the first holder of a label is the best one: of two "1080p60"
    // entries at 8000000 and 6000000 the former stays. Numbering by the size of `kept` leaves no
    // gaps.
    const bool seen =
        std::any_of(kept.begin(), kept.end(), [&](const HlsVariant& k) { return k.label == v.label; });
    if (seen) continue;
    v.index = kept.size();
    kept.push_back(std::move(v));
  }
  return kept;
}

std::vector<HlsVariant> collect(std::string_view text, std::string_view base_url, const UrlPolicy* guard) {
  std::optional<std::string> base;
  if (auto parsed = core::url::parse(base_url)) base = parsed->href();

  std::vector<HlsVariant> variants;
  for (const StreamInfEntry& entry : find_stream_inf_entries(text)) {
    auto v = variant_of(entry, base);
    if (!v) continue;
    // Must happen before order_and_number: a refused variant could otherwise claim a label and
    // push out an allowed one.
    if (guard != nullptr) {
      auto checked = validate_stream_url(v->url, *guard);
      if (!checked) continue;
      v->url = std::move(checked->normalized);
    }
    variants.push_back(std::move(*v));
  }
  return order_and_number(std::move(variants));
}

// Other kinds become Network and keep their message.
core::AppError as_network(core::AppError error) {
  // A redirect target refused by the guard keeps the guard's own error.
  if (error.kind() == core::AppError::Kind::Network || error.kind() == core::AppError::Kind::InvalidInput) return error;
  return core::AppError::network(error.message());
}

}  // namespace

// The views point into `text`, which must outlive them. One forward pass is enough, without
// backtracking, because line characters and line breaks exclude each other.
std::vector<StreamInfEntry> find_stream_inf_entries(std::string_view text) {
  std::vector<StreamInfEntry> entries;
  std::size_t from = 0;
  for (;;) {
    const std::size_t tag = text.find(kStreamInfTag, from);
    if (tag == std::string_view::npos) break;
    // A failed attempt at this tag: the next match can only begin at a later tag.
    from = tag + 1;

    std::size_t p = tag + kStreamInfTag.size();
    const std::size_t attributes_start = p;
    while (p < text.size() && !is_line_break(text[p])) ++p;
    if (p == attributes_start || p == text.size()) continue;
    const std::size_t attributes_end = p;
    while (p < text.size() && is_line_break(text[p])) ++p;
    const std::size_t uri_start = p;
    while (p < text.size() && !is_line_break(text[p])) ++p;
    if (p == uri_start) continue;

    entries.push_back({text.substr(attributes_start, attributes_end - attributes_start),
                       text.substr(uri_start, p - uri_start)});
    // Goes on behind the URI line, so matches do not overlap.
    from = p;
  }
  return entries;
}

std::optional<std::string> stream_inf_attribute(std::string_view attributes, std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = attributes.find(',', start);
    const std::string_view piece =
        core::unicode::trim(attributes.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // The piece must begin with the name and have '=' right after it, so "AVERAGE-BANDWIDTH=900"
    // does not answer for "BANDWIDTH". The size test keeps the index valid.
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      std::string_view value = piece.substr(name.size() + 1);
      while (value.starts_with('"')) value.remove_prefix(1);
      while (value.ends_with('"')) value.remove_suffix(1);
      return std::string(core::unicode::trim(value));
    }
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
}

std::vector<HlsVariant> parse_master_playlist(std::string_view text, std::string_view base_url) {
  return collect(text, base_url, nullptr);
}

std::vector<HlsVariant> parse_master_playlist(std::string_view text, std::string_view base_url,
                                              const UrlPolicy& guard) {
  return collect(text, base_url, &guard);
}

asio::awaitable<core::Result<std::vector<HlsVariant>>> fetch_master_playlist(KickApiClient& api, std::string url) {
  const std::shared_ptr<const KickEnvironment> env = api.env;
  auto validated = validate_stream_url(url, env->url_policy);
  if (!validated) co_return core::fail(std::move(validated.error()));

  std::shared_ptr<core::HttpClient> client = api.client;
  if (!client) co_return core::fail(core::AppError::network("HTTP istemcisi hazır değil"));
  // The lambda runs on the blocking pool, so it captures copies and a shared owner of the client,
  // not references into this coroutine.
  auto request = [client, target = validated->normalized, policy = env->url_policy] {
    core::HttpRequest get;
    get.url = target;
    // The check above covers only the first address; this applies the same policy to redirect
    // targets.
    get.redirect_filter = guarded_redirect(policy);
    get.headers.emplace_back("Accept", "*/*");
    get.max_body_bytes = kMaxPlaylistBytes;
    return client->get(get);
  };
  // (The awaitable is built beforehand: g++ 12 can destroy a temporary of a
  // co_await expression twice.)
  auto run = api.blocking.run(std::move(request));
  core::Result<core::HttpResponse> fetched = co_await std::move(run);
  if (!fetched) co_return core::fail(as_network(std::move(fetched.error())));

  const long status = fetched->status;
  // The status is judged before the body, so an empty 404 is reported as refused, not as empty.
  if (status < 200 || status > 299) {
    if (status == 401 || status == 403 || status == 404) {
      co_return core::fail(core::AppError::stream_unavailable(std::string(kRefusedText)));
    }
    if (status == 410) co_return core::fail(core::AppError::stream_unavailable(std::string(kEndedText)));
    co_return core::fail(core::AppError::stream_unavailable(fmt::format("Akış sunucusu HTTP {} döndürdü", status)));
  }
  if (fetched->truncated || fetched->body.size() > kMaxPlaylistBytes) {
    co_return core::fail(core::AppError::stream_unavailable(std::string(kTooLargeText)));
  }
  if (fetched->body.empty()) co_return core::fail(core::AppError::stream_unavailable(std::string(kEmptyText)));

  // Variant URLs come from this text, and the JSON library by default throws when it writes out a
  // string that is not valid UTF-8.
  const std::string text = core::unicode::to_valid_utf8(fetched->body);
  // Relative variant URIs are relative to where the playlist was actually
  // found, which after a redirect is not the URL asked for.
  const std::string& base = fetched->final_url.empty() ? validated->normalized : fetched->final_url;
  co_return parse_master_playlist(text, base, env->url_policy);
}

nlohmann::ordered_json variant_to_json(const HlsVariant& variant) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["index"] = variant.index;
  out["label"] = variant.label;
  out["width"] = variant.width;
  out["height"] = variant.height;
  out["fps"] = variant.fps ? nlohmann::ordered_json(*variant.fps) : nlohmann::ordered_json(nullptr);
  out["bandwidth"] = variant.bandwidth;
  out["url"] = variant.url;
  return out;
}

nlohmann::ordered_json variants_to_json(const std::vector<HlsVariant>& variants) {
  // Created as an array, so that an empty list gives [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const HlsVariant& v : variants) out.push_back(variant_to_json(v));
  return out;
}

}  // namespace vantorel::services::kick_api
