/*
 * Turns an emote id into a data URL by reducing it to digits, looking in the cache, and on a miss
 * running curl on the guarded address, splitting the HTTP status off its output and encoding the
 * picture. Each step ends the fetch on failure, so only a checked picture reaches the cache. The
 * cache's mutex covers single lookups and inserts, not the download between them: two calls that
 * miss on the same id both download, and the later insert replaces the earlier one.
 */
#include "services/kick_auth/emote_image.hpp"

#include <utility>
#include <vector>

#include "core/ascii.hpp"
#include "core/process_runner.hpp"
#include "services/kick_api/curl.hpp"
#include "services/kick_api/url_guard.hpp"

namespace vantorel::services::kick_auth {

namespace {

constexpr std::string_view kBadId = "Ge\xC3\x83\xC2\xA7" "ersiz emote kimli\xC3\x84\xC5\xB8i";
constexpr std::string_view kDownloadFailed = "Emote g\xC3\x83\xC2\xB6rseli indirilemedi";
constexpr std::size_t kMaxIdDigits = 12;
// Room after the picture for what "-w" appends (a line feed and the status).
constexpr std::size_t kWriteOutAllowance = 64;

core::AppError download_failed() { return core::AppError::general(std::string(kDownloadFailed)); }

// The status curl appends after the picture ("\n" + code), split off; nothing
// when the output does not end that way.
std::optional<unsigned> split_status(std::string& output) {
  // Searched from the end, because the picture's own bytes may contain line feeds. "AB\n200" is
  // cut at index 2, leaving "AB" and returning 200; on failure the output stays unchanged.
  const std::size_t last = output.rfind('\n');
  if (last == std::string::npos) return std::nullopt;
  const std::string_view code = std::string_view(output).substr(last + 1);
  if (code.empty() || code.size() > 3) return std::nullopt;
  unsigned status = 0;
  for (char c : code) {
    if (!core::ascii::is_digit(c)) return std::nullopt;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  output.resize(last);
  return status;
}

}  // namespace

std::optional<std::string> emote_image_id(std::string_view emote_id) {
  std::string digits;
  for (char c : emote_id) {
    // Other characters are dropped, not refused: "12a3" becomes "123". Only digits can therefore
    // reach the URL path and the cache key, and the limit counts digits alone.
    if (core::ascii::is_digit(c)) digits += c;
  }
  if (digits.empty() || digits.size() > kMaxIdDigits) return std::nullopt;
  return digits;
}

std::string emote_image_url(const kick_api::KickEnvironment& env, std::string_view id) {
  return env.emote_image_root + "/emotes/" + std::string(id) + "/fullsize";
}

std::string_view sniff_image_type(std::string_view bytes) {
  if (bytes.size() >= 4 && bytes.starts_with("GIF8")) return "image/gif";
  if (bytes.size() >= 4 && bytes.starts_with("\x89PNG")) return "image/png";
  if (bytes.size() >= 2 && bytes.starts_with("\xFF\xD8")) return "image/jpeg";
  // The fallback is not checked against a signature, so unknown or empty input is also called
  // WebP.
  return "image/webp";
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char stops a byte above 7F from being sign-extended where char is
  // signed, which would spoil the higher bits of the group.
  const auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" makes 4D616E, whose four 6-bit parts 19, 22, 5 and 46 give "TWFu".
    const unsigned group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // The missing low bytes count as zero: "M" gives "TQ==", and in the next branch "Ma" gives
  // "TWE=".
  if (rest == 1) {
    const unsigned group = byte(i) << 16;
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    const unsigned group = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += '=';
  }
  return out;
}

std::string image_data_url(std::string_view bytes) {
  return "data:" + std::string(sniff_image_type(bytes)) + ";base64," + base64(bytes);
}

std::optional<std::string> EmoteImageCache::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) return std::nullopt;
  // A copy, so the caller's text survives a later insert that empties the map.
  return found->second;
}

void EmoteImageCache::insert(const std::string& id, std::string data_url) {
  std::lock_guard lock(mutex_);
  // Tested before adding, so the map can reach 401 entries; the next insert empties it first, even
  // when that id is already held.
  if (entries_.size() > kEmoteImageCacheLimit) entries_.clear();
  entries_[id] = std::move(data_url);
}

std::size_t EmoteImageCache::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

EmoteImageCache& emote_image_cache() {
  static EmoteImageCache cache;
  return cache;
}

// The environment and cache are held by reference across the suspension and must outlive the
// coroutine; the id is taken by value and lives in its frame.
boost::asio::awaitable<core::Result<std::string>> fetch_emote_image(const kick_api::KickEnvironment& env,
                                                                   EmoteImageCache& cache, std::string emote_id) {
  const std::optional<std::string> id = emote_image_id(emote_id);
  if (!id) co_return core::fail(core::AppError::invalid_input(std::string(kBadId)));
  if (std::optional<std::string> cached = cache.find(*id)) co_return std::move(*cached);

  auto validated = kick_api::validate_stream_url(emote_image_url(env, *id), env.url_policy);
  if (!validated) co_return core::fail(std::move(validated.error()));

  core::ProcessSpec spec;
  spec.program = kick_api::curl_path(env);
  // The status is written after the picture, so that an error page is never
  // taken for one.
  spec.args = {"-sS",         "-L", "--max-time", "20", "--max-filesize", std::to_string(kEmoteImageMaxBytes),
               "-A",          "Mozilla/5.0",      "-w", "\n%{http_code}", validated->normalized};
  spec.stdin_data = std::string();
  // Leaves room for a picture of exactly the cap plus the status suffix, 2097152 + 64 bytes.
  spec.max_stdout_bytes = kEmoteImageMaxBytes + kWriteOutAllowance;
  auto running = core::run_process(std::move(spec));
  auto output = co_await std::move(running);
  if (!output) co_return core::fail(std::move(output.error()));
  // Without its fail option curl exits with 0 on an HTTP error too, so the status still has to be
  // checked below.
  if (output->exit_code != 0 || output->truncated) co_return core::fail(download_failed());

  std::string picture = std::move(output->stdout_data);
  const std::optional<unsigned> status = split_status(picture);
  // The size is tested after the suffix is gone, since the output limit alone would let a picture
  // up to 60 bytes too large through with "\n200".
  if (!status || *status < 200 || *status > 299 || picture.empty() || picture.size() > kEmoteImageMaxBytes)
    co_return core::fail(download_failed());

  std::string data_url = image_data_url(picture);
  cache.insert(*id, data_url);
  co_return data_url;
}

}  // namespace vantorel::services::kick_auth
