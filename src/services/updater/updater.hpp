#pragma once

// The program's updater: asks the update server's release manifest whether a
// newer release exists for this platform, and installs one on request:
// download (with progress), signature check against the public key the
// program was built with, then the swap of the program's folder. Every URL it
// requests, and every redirect, passes the URL guard first. A found release is
// held under a handle number until it is installed or released.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/work_folder.hpp"
#include "services/kick_api/client.hpp"
#include "services/kick_api/url_guard.hpp"
#include "services/updater/install.hpp"
#include "services/updater/release.hpp"

namespace vantorel::services::updater {

inline constexpr std::uint64_t kMaxPackageBytes = 100ull * 1024 * 1024;

// A download goes to a private folder of the temporary folder: named with this
// prefix and six characters of mkdtemp's, holding only the package file, and
// locked (flock) by the program for as long as it uses it.
inline constexpr std::string_view kDownloadFolderPrefix = "vantorel-update-";
inline constexpr std::string_view kPackageFileName = "package.tar.gz";
// A download folder unchanged for longer than this and locked by no program is left over.
inline constexpr std::chrono::minutes kStaleDownloadFolderAge{1};

// At start: removes the download folders that programs ended mid-update left
// behind in `base` (default: the temporary folder): folders (never a link)
// owned by this user, named and laid out as above, unchanged for more than a
// minute and not locked. Anything else is left alone. Returns how many were
// removed.
std::size_t remove_stale_download_folders(const core::Clock& clock = core::system_clock(),
                                          std::optional<std::filesystem::path> base = std::nullopt);

struct UpdaterSettings {
  std::string endpoint;        // the release manifest's URL
  std::string public_key;      // minisign public key (base64 of the key file)
  std::string current_version; // the running program's version
  std::string platform = std::string(platform_name());
  InstallTarget install;
  kick_api::UrlPolicy url_policy = kick_api::UrlPolicy::standard();
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::milliseconds download_timeout{30 * 60'000};
  // Where the package is downloaded to (in a private folder of its own).
  std::filesystem::path temp_root = core::temp_folder();
  std::string user_agent;
};

// A newer release, as the page sees it.
struct UpdateFound {
  std::uint32_t rid = 0;
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  // Whether this program can put the release in place itself (its folder is
  // its own and writable, as the install checks). When it cannot, it is
  // updated by its package manager or a new download.
  bool can_install = true;
};

// {"rid", "version", "currentVersion", "date", "body", "canInstall"}; absent
// date or notes are null.
nlohmann::ordered_json to_json(const UpdateFound& update);

// What a download reports, in this order: one Started (with the announced
// length, if any), a Progress per received piece, one Finished.
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress
};

// {"event":"Started","data":{"contentLength":N|null}}, {"event":"Progress","data":{"chunkLength":N}},
// {"event":"Finished"}
nlohmann::ordered_json to_json(const DownloadEvent& event);

using DownloadProgress = std::function<void(const DownloadEvent&)>;

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  const UpdaterSettings& settings() const { return settings_; }

  // A newer release for this platform, held under a new handle; nothing when
  // the manifest names this version or an older one (or answers 204). Fails
  // when the server cannot be reached or its answer is unusable, and when a
  // newer release has no package for this platform.
  boost::asio::awaitable<core::Result<std::optional<UpdateFound>>> check();

  // Downloads the package of the release held under `rid` (reporting
  // progress), checks its signature, and installs it. Nothing is written
  // where the program lives unless the signature holds. The handle stays
  // valid, so a failed install can be tried again.
  boost::asio::awaitable<core::Result<void>> download_and_install(std::uint32_t rid, DownloadProgress progress);

  // For the program's exit, while its workers still run: breaks off the
  // check or download under way (it then fails), waits until every operation
  // has ended, its download folder removed, and nothing of it runs on the
  // updater's own threads, and refuses every later one. An install already
  // unpacking is let finish. Never call it from a task the operations need to
  // resume on.
  void stop();

  // Releases a handle; false when it was not held.
  bool close(std::uint32_t rid);
  std::size_t handles() const;

 private:
  core::Result<std::optional<Release>> fetch_release() const;
  core::Result<std::filesystem::path> download(const Release& release, const std::filesystem::path& folder,
                                               const DownloadProgress& progress) const;

  UpdaterSettings settings_;
  std::shared_ptr<core::HttpClient> check_client_;
  std::shared_ptr<core::HttpClient> download_client_;
  kick_api::BlockingPool blocking_{2};
  class Operation;
  core::Result<void> begin_operation();
  void end_operation();

  mutable std::mutex mutex_;
  std::map<std::uint32_t, Release> held_;
  std::uint32_t next_rid_ = 1;
  bool installing_ = false;
  std::size_t operations_ = 0;  // checks and installs under way
  std::condition_variable idle_;
  std::atomic<bool> stopping_ = false;
};

}  // namespace vantorel::services::updater
