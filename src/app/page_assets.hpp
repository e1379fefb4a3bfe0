#pragma once

// The packed page: defined by the source that tools/asset_pack generates from
// ui/dist at build time. Read it through app/manifest.hpp.

#include <cstddef>
#include <string_view>

namespace vantorel::app::page_assets {

struct PackedAsset {
  std::string_view path;       // "/index.html", "/assets/index-<hash>.js", ...
  std::string_view mime_type;
  const unsigned char* data;   // brotli stream (RFC 7932)
  std::size_t size;            // bytes of the brotli stream
  std::size_t original_size;   // bytes once decompressed
};

// Sorted by path.
extern const PackedAsset kAssets[];
extern const std::size_t kAssetCount;

// Path of the page's one script and its hash source for script-src:
// "'sha256-" + base64 of the SHA-256 digest of the file + "'".
extern const std::string_view kScriptPath;
extern const std::string_view kScriptHash;

}  // namespace vantorel::app::page_assets
