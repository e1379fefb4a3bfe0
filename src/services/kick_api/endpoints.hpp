#pragma once

// Paths of the Kick web API and the channel slug they take.

#include <string>
#include <string_view>

#include "services/kick_api/environment.hpp"

namespace vantorel::services::kick_api {

// The slug form of a channel name: Unicode white space trimmed from both
// ends, then every leading '@', then lower-cased (root locale). White space
// inside the name, or after the '@', stays.
std::string kick_slug(std::string_view name);

// `slug` percent-encoded as exactly one path segment: every byte but ASCII
// letters, digits, '-', '.', '_' and '~' is written as %XX, and a segment
// that is "." or ".." has its dots encoded as well.
std::string channel_path_segment(std::string_view slug);

// Whether a slug names something a channel path can hold. An empty slug and
// one of only "." or ".." do not: URL readers (the URL guard's normal form and
// curl alike) resolve "%2E%2E" as "..", so such a path would leave the
// channels folder. Callers treat these slugs as unknown channels.
bool is_requestable_slug(std::string_view slug);

// env.web_root + "/api/" + version + "/channels/" + the encoded slug; `version`
// is "v2" or "v1".
std::string channel_url(const KickEnvironment& env, std::string_view version, std::string_view slug);

}  // namespace vantorel::services::kick_api
