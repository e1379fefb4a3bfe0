#pragma once

// The application manifest: the fixed description of the program the shell is
// built from (product fields, the main window, the page's content security
// policy, which shell operations each web-view window may call, the updater's
// settings) and the embedded page files served to the main window.

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/version.hpp"
#include "platform/shell.hpp"

namespace vantorel::app {

// ---- product -------------------------------------------------------------

inline constexpr std::string_view kDisplayName = "Vantorel";
inline constexpr std::string_view kVersion = core::kProgramVersion;
inline constexpr std::string_view kIdentifier = "com.vantorel.desktop";
inline constexpr std::string_view kPackageName = "vantorel";
inline constexpr std::string_view kDescription =
    "Vantorel - Modern desktop live-streaming studio and live-chat client for kick.com.";

// ---- page build settings (development runs and packaging only) ------------

inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";
inline constexpr std::string_view kPageDistFolder = "ui/dist";  // relative to the repository
inline constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png", "icons/icon.ico",
};

// ---- the one window created at start ---------------------------------------

using WindowDefinition = platform::WindowDefinition;

// "main": the embedded document, 1340 x 820 (at least 820 x 560), centred,
// transparent, without system decorations.
const WindowDefinition& main_window_definition();

// ---- desktop notifications -------------------------------------------------

// The alerts' desktop notifications: the program's name and the picture its
// windows and tray show (the page's favicon).
platform::NotificationSetup notification_setup();

// ---- content security policy -----------------------------------------------

// Origin the page is served from; it also stands for the shell's IPC origins.
inline constexpr std::string_view kAppOrigin = "vantorel://app";
// Kick's web root and its embedded-player host, the page's only frame sources.
inline constexpr std::string_view kKickWebRoot = "https://kick.com";
inline constexpr std::string_view kKickPlayerHost = "https://player.kick.com";

// The policy's eight directives, each ended by ";". A non-empty `script_hash`
// (a "'sha256-...'" source) is added to script-src.
std::string build_content_security_policy(std::string_view script_hash);
// The policy of every served file but the document.
std::string base_content_security_policy();
// The document's policy: the base one with the page script's hash.
std::string content_security_policy();
// The policy to send with the served file at `path`.
std::string content_security_policy_for(std::string_view path);

// ---- capability sets ---------------------------------------------------------

// One row of the capability table: operations of one shell module, and which
// window labels may call them. Module and operation names are camelCase and
// match the page's own names where the page sends them ("window"/"startDragging").
struct CapabilityRow {
  std::string_view module;
  std::span<const std::string_view> operations;
  bool main;
  bool kick_auth;
};

std::span<const CapabilityRow> capability_table();

// Whether a web-view window with `label` may call that shell operation. Windows
// other than "main" and "kick-auth" (such as "kick-follow") may call none.
bool window_may_call(std::string_view label, std::string_view module, std::string_view operation);

// ---- updater ------------------------------------------------------------------

inline constexpr std::string_view kUpdateEndpoint = "https://updates.vantorel.app/updates/vantorel/latest.json";
// Base64 of the minisign public-key file of the release signing key.
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjQwRkYzREFFMUYwNDUzOQpSV1E1UmZEaDJ2TVBKTjJKUnRuNTNvVnlIcmYzMC9G"
    "TWx4aDJTRjZhL01NNERJV1FYeUxaWUFQdwo=";

// {"endpoints": [kUpdateEndpoint], "pubkey": kUpdaterPubkey}
nlohmann::ordered_json updater_config();

// ---- embedded page files ----------------------------------------------------------

using Asset = platform::Asset;

// The file served at `path` ("/index.html", "/assets/index-<hash>.js", ...);
// nothing for any other path.
std::optional<Asset> find_asset(std::string_view path);
// Every served path, sorted.
std::vector<std::string_view> asset_paths();
// Path of the page's one script, and its "'sha256-<base64>'" hash source.
std::string_view page_script_path();
std::string_view page_script_hash();

}  // namespace vantorel::app
