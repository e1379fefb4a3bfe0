/*
 * Describes the program through constant tables and small functions that read them: its main
 * window, the page's content security policy, the calls each window may make, the updater and
 * notification settings, and the packed page files. Permission checks walk the capability rows,
 * while file lookups search the packed table by path and decompress a fresh copy on each call. The
 * only object built at run time and kept is the window definition, so the functions can be called
 * in any order.
 */
#include "app/manifest.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "app/page_assets.hpp"

namespace vantorel::app {

namespace {

// Compared byte for byte when a policy is chosen, so a request for "/" gets the policy without the
// script hash unless the caller has turned it into this path first.
constexpr std::string_view kDocumentPath = "/index.html";

// ---- capability table ----

constexpr std::string_view kAppInfoOps[] = {
    "bundleType", "identifier", "name", "shellVersion", "version", "supportsMultipleWindows",
    "registerListener", "removeListener",
};
constexpr std::string_view kEventOps[] = {"emit", "emitTo", "listen", "unlisten"};
constexpr std::string_view kImageOps[] = {"fromBytes", "fromPath", "new", "rgba", "size"};
constexpr std::string_view kMenuOps[] = {
    "append",      "createDefault",     "get",         "insert",         "isChecked",
    "isEnabled",   "items",             "new",         "popup",          "prepend",
    "remove",      "removeAt",          "setAccelerator", "setAsAppMenu", "setAsHelpMenuForNsApp",
    "setAsWindowMenu", "setAsWindowsMenuForNsApp", "setChecked", "setEnabled", "setIcon",
    "setText",     "text",
};
constexpr std::string_view kPathOps[] = {
    "basename", "dirname", "extname", "isAbsolute", "join", "normalize", "resolve", "resolveDirectory",
};
constexpr std::string_view kResourceOps[] = {"close"};
constexpr std::string_view kTrayOps[] = {
    "getById",   "new",      "removeById", "setIcon",  "setIconAsTemplate", "setIconWithAsTemplate",
    "setMenu",   "setShowMenuOnLeftClick", "setTempDirPath", "setTitle", "setTooltip", "setVisible",
};
constexpr std::string_view kWebviewOps[] = {"getAllWebviews", "toggleDevtools", "webviewPosition", "webviewSize"};
constexpr std::string_view kWindowQueryOps[] = {
    "availableMonitors", "currentMonitor", "primaryMonitor", "monitorFromPoint",
    "cursorPosition", "innerPosition", "outerPosition", "innerSize", "outerSize",
    "scaleFactor", "theme", "title", "isFullscreen", "isMinimized",
    "isMaximized", "isFocused", "isDecorated", "isResizable", "isMaximizable",
    "isMinimizable", "isClosable", "isVisible", "isEnabled", "isAlwaysOnTop",
    "internalToggleMaximize",
};
constexpr std::string_view kWindowControlOps[] = {
    "close", "hide", "maximize", "minimize", "setFocus", "setFullscreen",
    "show", "startDragging", "toggleMaximize", "unmaximize", "unminimize",
};
constexpr std::string_view kDialogOps[] = {"message", "open", "save"};
constexpr std::string_view kNotificationOps[] = {
    "batch",      "cancel",     "checkPermissions", "isPermissionGranted", "requestPermission",
    "createChannel", "deleteChannel", "listChannels", "getActive", "getPending",
    "removeActive", "notify",   "show",             "registerActionTypes", "registerListener",
};
constexpr std::string_view kProcessOps[] = {"exit", "restart"};
constexpr std::string_view kShellOps[] = {"open"};
constexpr std::string_view kUpdaterOps[] = {"check", "download", "install", "downloadAndInstall"};
// Writing text to the clipboard from the native side: the page's own write
// is refused by the web view once the click that asked for it lies behind an
// await.
constexpr std::string_view kClipboardOps[] = {"writeText"};

// A module may have several rows: "window" is split so that both windows get its queries but only
// the main one its controls. An operation found in no list is refused to both windows, so a new
// one must be added to the list whose row has the right flags.
constexpr CapabilityRow kCapabilities[] = {
    {"app", kAppInfoOps, true, true},
    {"event", kEventOps, true, true},
    {"image", kImageOps, true, true},
    {"menu", kMenuOps, true, true},
    {"path", kPathOps, true, true},
    {"resources", kResourceOps, true, true},
    {"tray", kTrayOps, true, true},
    {"webview", kWebviewOps, true, true},
    {"window", kWindowQueryOps, true, true},
    {"window", kWindowControlOps, true, false},
    {"dialog", kDialogOps, true, false},
    {"notification", kNotificationOps, true, false},
    {"process", kProcessOps, true, false},
    {"shell", kShellOps, true, false},
    {"updater", kUpdaterOps, true, false},
    {"clipboard", kClipboardOps, true, false},
};

std::span<const page_assets::PackedAsset> packed_assets() {
  return {page_assets::kAssets, page_assets::kAssetCount};
}

}  // namespace

// ---- main window ----

const WindowDefinition& main_window_definition() {
  // Built on the first call, which the language makes safe between threads, and kept until the
  // process ends, so callers may hold on to the reference.
  static const WindowDefinition definition{
      .label = "main",
      .url = "index.html",
      .title = std::string(kDisplayName),
      .width = 1340,
      .height = 820,
      .min_width = 820,
      .min_height = 560,
      .centered = true,
      .transparent = true,
      .decorations = false,
  };
  return definition;
}

// ---- content security policy ----

std::string build_content_security_policy(std::string_view script_hash) {
  // Browsers that support hashes ignore 'unsafe-inline' once a script source list holds one.
  // Appending the hash therefore narrows the policy: inline scripts then run only if they match
  // it.
  std::string script_src = "'self' 'unsafe-inline' 'unsafe-eval' blob:";
  if (!script_hash.empty()) {
    // The hash is added as it stands, so it must arrive in the form a source list takes, quotes
    // included.
    script_src += ' ';
    script_src += script_hash;
  }
  return fmt::format(
      "default-src 'self' {0}; "
      "script-src {1}; "
      "worker-src 'self' blob:; "
      "style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob: https: http:; "
      "media-src 'self' data: blob: https: http:; "
      "frame-src 'self' {2} {3}; "
      "connect-src 'self' {0} https: http: wss:;",
      kAppOrigin, script_src, kKickPlayerHost, kKickWebRoot);
}

std::string base_content_security_policy() { return build_content_security_policy({}); }

std::string content_security_policy() { return build_content_security_policy(page_script_hash()); }

std::string content_security_policy_for(std::string_view path) {
  return path == kDocumentPath ? content_security_policy() : base_content_security_policy();
}

// ---- capability sets ----

std::span<const CapabilityRow> capability_table() { return kCapabilities; }

// Unknown labels are refused before the table is read, and whatever no row grants is refused at
// the end. For example, "kick-auth" asking for "close" of "window" fails: the query row is open to
// it but lacks "close", and the control row is skipped by its flag.
bool window_may_call(std::string_view label, std::string_view module, std::string_view operation) {
  const bool is_main = label == main_window_definition().label;
  const bool is_kick_auth = label == "kick-auth";
  if (!is_main && !is_kick_auth) return false;
  for (const auto& row : kCapabilities) {
    if (row.module != module || !(is_main ? row.main : row.kick_auth)) continue;
    // A miss does not end the search, since a later row of the same module may still list the
    // operation.
    if (std::ranges::find(row.operations, operation) != row.operations.end()) return true;
  }
  return false;
}

// ---- updater ----

nlohmann::ordered_json updater_config() {
  nlohmann::ordered_json config;
  // The endpoints are a list even though there is just one.
  config["endpoints"] = nlohmann::ordered_json::array({std::string(kUpdateEndpoint)});
  config["pubkey"] = std::string(kUpdaterPubkey);
  return config;
}

// ---- desktop notifications ----

platform::NotificationSetup notification_setup() {
  platform::NotificationSetup setup;
  setup.app_name = std::string(kDisplayName);
  // An icon that is absent or fails to decompress leaves the field at its default; the rest of the
  // setup is still returned.
  if (auto icon = find_asset("/favicon.png")) setup.icon_png = std::move(icon->body);
  return setup;
}

// ---- embedded page files ----

std::optional<Asset> find_asset(std::string_view path) {
  const auto assets = packed_assets();
  // The binary search relies on the table being sorted by path in byte order; out of order, files
  // that are present could be reported as absent. It stops at the first path not less than the one
  // sought, hence the equality test that follows.
  const auto it = std::ranges::lower_bound(assets, path, {}, &page_assets::PackedAsset::path);
  if (it == assets.end() || it->path != path) return std::nullopt;

  // The one-shot decoder needs room for the whole result up front, so the body is created at its
  // full unpacked size.
  Asset asset{std::string(it->mime_type), std::string(it->original_size, '\0')};
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t decoded_size = asset.body.size();
  const auto result = BrotliDecoderDecompress(it->size, it->data, &decoded_size,
                                              reinterpret_cast<std::uint8_t*>(asset.body.data()));
  // The size is checked too, because a stream that unpacks to less than the buffer still counts as
  // a success: 990 bytes where 1000 were recorded would leave ten zero bytes at the end. The
  // caller gets the same empty result as for an unknown path.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != it->original_size) return std::nullopt;
  return asset;
}

std::vector<std::string_view> asset_paths() {
  std::vector<std::string_view> paths;
  // The views point into the packed table's own paths, in table order; no file is decompressed.
  for (const auto& asset : packed_assets()) paths.push_back(asset.path);
  return paths;
}

std::string_view page_script_path() { return page_assets::kScriptPath; }

std::string_view page_script_hash() { return page_assets::kScriptHash; }

}  // namespace vantorel::app
