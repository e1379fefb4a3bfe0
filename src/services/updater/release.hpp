#pragma once

// The update server's release manifest and the comparison of version texts.
//
// The manifest is one JSON object: "version" (the release's version, an
// optional leading "v"), "notes" (release notes), "pub_date" (publication
// date) and "platforms", which maps a platform name ("linux-x86_64") to the
// "url" of its package and the package's minisign "signature" (base64 of the
// signature file).

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vantorel::services::updater {

// The platform name this build looks for in a manifest.
std::string_view platform_name();

struct Release {
  std::string version;
  std::optional<std::string> notes;     // absent when the manifest has none
  std::optional<std::string> pub_date;  // as the manifest writes it
  // The package for the platform asked for; both empty when it has none.
  std::string url;
  std::string signature;
};

// The release, with the package for `platform`. Serialization when the text is
// not such an object, its version is not one, or the platform's entry lacks
// its URL or signature.
core::Result<Release> parse_release(std::string_view json, std::string_view platform);

// Compares two semantic versions ("1.2.3", "v1.2.3-beta.2+build"): negative
// when `a` is older, 0 when they are the same release, positive when `a` is
// newer. Nothing when either text is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace vantorel::services::updater
