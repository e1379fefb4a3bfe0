#pragma once

// Emote pictures for the page as data URLs: downloaded from the service's
// emote image host with the curl program (no credentials), typed from their
// first bytes, and kept for the rest of the run in a small cache.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "services/kick_api/environment.hpp"

namespace vantorel::services::kick_auth {

// The most bytes a picture may have (curl's --max-filesize, and the cap on
// what is read from curl whether or not the answer announced its length).
inline constexpr std::size_t kEmoteImageMaxBytes = 2097152;
// A cache holding more than this many pictures is emptied before the next is added.
inline constexpr std::size_t kEmoteImageCacheLimit = 400;

// The ASCII digits of `emote_id` in order; nothing when there are none or more than 12.
std::optional<std::string> emote_image_id(std::string_view emote_id);

// emote_image_root + "/emotes/" + id + "/fullsize"
std::string emote_image_url(const kick_api::KickEnvironment& env, std::string_view id);

// "image/gif", "image/png" or "image/jpeg" by signature, else "image/webp".
std::string_view sniff_image_type(std::string_view bytes);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64(std::string_view bytes);

// "data:" + type + ";base64," + the picture in Base64.
std::string image_data_url(std::string_view bytes);

// Emote id -> data URL, shared by every call. Entries never expire; the whole
// cache is emptied when it has grown past the limit.
class EmoteImageCache {
 public:
  std::optional<std::string> find(const std::string& id);
  void insert(const std::string& id, std::string data_url);
  std::size_t size();

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

// The cache of the running program.
EmoteImageCache& emote_image_cache();

// The picture of `emote_id` as a data URL: from the cache, or downloaded.
// Fails with "GeÃ§ersiz emote kimliÄŸi" (stored mis-encoded) for a bad id,
// with Io when curl cannot be started, and with "Emote gÃ¶rseli indirilemedi"
// when the download fails, answers with a status outside 200 to 299, is
// empty or larger than the cap. Failures are not cached.
boost::asio::awaitable<core::Result<std::string>> fetch_emote_image(const kick_api::KickEnvironment& env,
                                                                   EmoteImageCache& cache, std::string emote_id);

}  // namespace vantorel::services::kick_auth
