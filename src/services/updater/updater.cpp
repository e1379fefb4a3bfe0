/*
 * Runs an update from the manifest request to the swapped folder. check() fetches and compares,
 * then holds the release under a number (rid); download_and_install() takes that number, downloads
 * into a work folder, verifies the signature and only then installs. Blocking network and hashing
 * work goes to the blocking_ pool while the coroutines wait. mutex_ guards the held releases, the
 * running-install flag and the operation count; stopping_ is also read without it, so that
 * transfers can notice stop() quickly.
 */
#include "services/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

#include "core/log.hpp"
#include "core/work_folder.hpp"
#include "services/logging/targets.hpp"
#include "services/updater/minisign.hpp"

namespace vantorel::services::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
using logging::kTargetUpdater;

std::shared_ptr<core::HttpClient> make_client(std::chrono::milliseconds timeout, const std::string& user_agent) {
  core::HttpClientSettings settings;
  settings.total_timeout = timeout;
  settings.user_agent = user_agent;
  auto client = core::HttpClient::create(std::move(settings));
  // A client that could not be created becomes null, so the constructor still succeeds and the
  // first request reports the problem.
  return client ? *client : nullptr;
}

core::AppError unreachable(std::string why) {
  return core::AppError::network("Güncelleme sunucusuna ulaşılamadı: " + std::move(why));
}

core::AppError update_cancelled() { return core::AppError::update("Güncelleme iptal edildi"); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write() may take only part of the bytes or be interrupted by a signal; the loop goes on from
    // the first byte not yet written.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

nlohmann::ordered_json to_json(const UpdateFound& update) {
  nlohmann::ordered_json out;
  out["rid"] = update.rid;
  out["version"] = update.version;
  out["currentVersion"] = update.current_version;
  // Missing values are written as null, so the reader finds the same keys in every update.
  out["date"] = update.date ? nlohmann::ordered_json(*update.date) : nlohmann::ordered_json(nullptr);
  out["body"] = update.body ? nlohmann::ordered_json(*update.body) : nlohmann::ordered_json(nullptr);
  out["canInstall"] = update.can_install;
  return out;
}

nlohmann::ordered_json to_json(const DownloadEvent& event) {
  nlohmann::ordered_json out;
  switch (event.kind) {
    case DownloadEvent::Kind::Started:
      out["event"] = "Started";
      out["data"]["contentLength"] =
          event.content_length ? nlohmann::ordered_json(*event.content_length) : nlohmann::ordered_json(nullptr);
      break;
    case DownloadEvent::Kind::Progress:
      out["event"] = "Progress";
      out["data"]["chunkLength"] = event.chunk_length;
      break;
    case DownloadEvent::Kind::Finished:
      out["event"] = "Finished";
      // "Finished" carries no "data" member, unlike the other two events.
      break;
  }
  return out;
}

std::size_t remove_stale_download_folders(const core::Clock& clock, std::optional<fs::path> base) {
  const core::WorkFolderKind kind{
      [](std::string_view name) { return core::is_made_name(name, kDownloadFolderPrefix); },
      [](std::string_view name) { return name == kPackageFileName; },
  };
  return core::remove_left_over_folders(base ? *base : core::temp_folder(), kind,
                                        clock.now() - kStaleDownloadFolderAge);
}

// Counts an operation under way from its start (begin_operation) to its end.
class Updater::Operation {
 public:
  // Takes over a count that begin_operation() has already added; creating one without that call
  // would make the count drop too far. Copying is barred because each copy would end the same
  // operation again.
  explicit Operation(Updater* updater) : updater_(updater) {}
  ~Operation() { updater_->end_operation(); }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  Updater* updater_;
};

core::Result<void> Updater::begin_operation() {
  std::lock_guard lock(mutex_);
  // The test and the increment share one lock, so no operation can slip in after stop() has set
  // the flag and seen a count of zero.
  if (stopping_) return core::fail(update_cancelled());
  ++operations_;
  return {};
}

void Updater::end_operation() {
  std::lock_guard lock(mutex_);
  // Notifying under the lock keeps stop() from returning, and the Updater from being destroyed,
  // while notify_all() is still running.
  if (--operations_ == 0) idle_.notify_all();
}

// Refuses new operations, then blocks until the running ones end. The coroutines must be able to
// resume on another thread meanwhile, or the wait never finishes. Downloads break off early
// through stopping_, but an install that has begun runs to its end.
void Updater::stop() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    idle_.wait(lock, [this] { return operations_ == 0; });
  }
  // No operation hands the pool work any more: what is left there is the
  // tail of those that ended.
  blocking_.join();
}

// The clients read their timeouts from settings_, not from the moved-from parameter. Members are
// initialized in order of declaration, so settings_ must be declared before both clients.
Updater::Updater(UpdaterSettings settings)
    : settings_(std::move(settings)),
      check_client_(make_client(settings_.check_timeout, settings_.user_agent)),
      download_client_(make_client(settings_.download_timeout, settings_.user_agent)) {}

Updater::~Updater() = default;

core::Result<std::optional<Release>> Updater::fetch_release() const {
  if (!check_client_) return core::fail(unreachable("HTTP istemcisi yok"));
  // The policy applies to the configured address here and, through the redirect filter, to each
  // address a redirect leads to.
  auto endpoint = kick_api::validate_stream_url(settings_.endpoint, settings_.url_policy);
  if (!endpoint) return core::fail(unreachable(endpoint.error().message()));
  core::HttpRequest request;
  request.url = endpoint->normalized;
  request.headers = {{"Accept", "application/json"}};
  request.max_body_bytes = kMaxManifestBytes;
  request.redirect_filter = kick_api::guarded_redirect(settings_.url_policy);
  request.stop_requested = [this] { return stopping_.load(); };
  auto response = check_client_->get(request);
  // Tested before the response, because a request broken off by stop() would otherwise be reported
  // as an unreachable server.
  if (stopping_) return core::fail(update_cancelled());
  if (!response) return core::fail(unreachable(response.error().message()));
  // 204 is the server's answer for "no update"; it has no body to parse.
  if (response->status == 204) return std::optional<Release>{};
  if (response->status != 200) return core::fail(unreachable(fmt::format("HTTP {}", response->status)));
  // A manifest cut at the 1 MiB limit gets its own message instead of failing as broken JSON.
  if (response->truncated) return core::fail(unreachable("sürüm bildirimi çok büyük"));
  auto release = parse_release(response->body, settings_.platform);
  if (!release) return core::fail(std::move(release.error()));
  return std::optional<Release>(std::move(*release));
}

boost::asio::awaitable<core::Result<std::optional<UpdateFound>>> Updater::check() {
  if (auto begun = begin_operation(); !begun) co_return core::fail(std::move(begun.error()));
  const Operation operation(this);
  auto fetching = blocking_.run([this] { return fetch_release(); });
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return core::fail(std::move(fetched.error()));
  if (!fetched->has_value()) co_return std::optional<UpdateFound>{};
  Release release = std::move(**fetched);
  const auto order = compare_versions(release.version, settings_.current_version);
  // parse_release() has already accepted the release's version, so a failure here comes from
  // current_version.
  if (!order) {
    co_return core::fail(core::AppError::serialization("Sürüm karşılaştırılamadı: " + release.version));
  }
  if (*order <= 0) co_return std::optional<UpdateFound>{};
  // Asked only once the release is known to be newer, so a missing package is no error while the
  // program is up to date.
  if (release.url.empty()) {
    co_return core::fail(
        core::AppError::update(fmt::format("{} sürümünde {} için paket yok", release.version, settings_.platform)));
  }
  UpdateFound found;
  found.version = release.version;
  found.current_version = settings_.current_version;
  found.date = release.pub_date;
  found.body = release.notes;
  // The install's own check, asked before an install is offered.
  if (auto installable = check_installable(settings_.install); !installable) {
    found.can_install = false;
    core::log::info(kTargetUpdater, "Güncelleme bu kurulumda kendiliğinden yapılamaz: {}", installable.error().message());
  }
  {
    std::lock_guard lock(mutex_);
    // The release is moved only after its fields were copied into `found`. It stays held until
    // close(), even after an install, and a repeated check adds another entry under a new number.
    found.rid = next_rid_++;
    held_.emplace(found.rid, std::move(release));
  }
  co_return std::optional<UpdateFound>(std::move(found));
}

// Runs on a pool thread, and `progress` is called there too, so the callback must cope with that
// thread.
core::Result<fs::path> Updater::download(const Release& release, const fs::path& folder,
                                         const DownloadProgress& progress) const {
  if (!download_client_) return core::fail(core::AppError::network("HTTP istemcisi yok"));
  auto url = kick_api::validate_stream_url(release.url, settings_.url_policy);
  if (!url) return core::fail(std::move(url.error()));

  const fs::path file = folder / "package.tar.gz";
  // O_EXCL insists on a new file, so nothing already present under this name is written into.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::fail(core::AppError::from_errno(errno));

  // Holds the reason for ending the transfer from this side. The client's own error would only say
  // that the transfer was broken off.
  std::optional<core::AppError> stopped;
  std::uint64_t received = 0;
  const std::uint64_t cap = settings_.max_package_bytes;
  core::HttpRequest request;
  request.url = url->normalized;
  request.redirect_filter = kick_api::guarded_redirect(settings_.url_policy);
  request.on_headers = [&](long status, std::optional<std::uint64_t> length) {
    if (status != 200) {
      stopped = core::AppError::network(fmt::format("Güncelleme paketi indirilemedi (HTTP {})", status));
    } else if (length && *length > cap) {
      stopped = core::AppError::update("Güncelleme paketi izin verilen boyutu aşıyor");
    } else {
      progress({DownloadEvent::Kind::Started, length, 0});
    }
  };
  request.stop_requested = [this] { return stopping_.load(); };
  request.body_sink = [&](std::string_view piece) {
    if (stopping_) stopped = update_cancelled();
    if (stopped) return false;
    // Tested before writing, so the file never grows past the cap: with a cap of 100 and 90
    // received, a piece of 20 is refused, while one of 10 still fits.
    if (received + piece.size() > cap) {
      stopped = core::AppError::update("Güncelleme paketi izin verilen boyutu aşıyor");
      return false;
    }
    if (!write_all(fd, piece)) {
      stopped = core::AppError::from_errno(errno);
      return false;
    }
    received += piece.size();
    progress({DownloadEvent::Kind::Progress, std::nullopt, piece.size()});
    return true;
  };
  auto response = download_client_->get(request);
  // Some write errors show only when the data is flushed to disk, so the result is kept and
  // checked once the other causes are ruled out.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // stop() may have ended the request through stop_requested without body_sink being called again.
  if (!stopped && stopping_) stopped = update_cancelled();
  if (stopped) return core::fail(std::move(*stopped));
  if (!response) return core::fail(std::move(response.error()));
  if (response->status != 200) {
    return core::fail(core::AppError::network(fmt::format("Güncelleme paketi indirilemedi (HTTP {})", response->status)));
  }
  if (!synced) return core::fail(core::AppError::update("Güncelleme paketi diske yazılamadı"));
  // Means that the download is complete; the signature check and the install are still to come.
  progress({DownloadEvent::Kind::Finished, std::nullopt, 0});
  return file;
}

boost::asio::awaitable<core::Result<void>> Updater::download_and_install(std::uint32_t rid, DownloadProgress progress) {
  // Ends last, after the download folder has gone.
  if (auto begun = begin_operation(); !begun) co_return core::fail(std::move(begun.error()));
  const Operation operation(this);
  Release release;
  {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(rid);
    if (it == held_.end()) {
      co_return core::fail(core::AppError::update("Güncelleme oturumu bulunamadı veya kapatıldı"));
    }
    // Testing and setting the flag under one lock lets a single caller through when two arrive
    // together.
    if (installing_) co_return core::fail(core::AppError::update("Bir güncelleme zaten kuruluyor"));
    installing_ = true;
    // A copy, so that close() may drop the entry while the install runs.
    release = it->second;
  }
  // Clears the flag on every later exit. It is created only after this call has set the flag, so
  // the early returns above cannot clear the flag of another install.
  struct Done {
    Updater* self;
    ~Done() {
      std::lock_guard lock(self->mutex_);
      self->installing_ = false;
    }
  } done{this};

  // Nothing is fetched for a folder that could not take the new version anyway.
  if (auto ok = check_installable(settings_.install); !ok) co_return ok;
  // Key and signature are parsed before the download, so a malformed one costs no traffic.
  auto key = parse_public_key(settings_.public_key);
  if (!key) co_return core::fail(std::move(key.error()));
  auto signature = parse_signature(release.signature);
  if (!signature) co_return core::fail(std::move(signature.error()));

  // Must live until the install has ended, because tar reads the package from it.
  auto folder = core::WorkFolder::create(settings_.temp_root, kDownloadFolderPrefix);
  if (!folder) co_return core::fail(std::move(folder.error()));
  const fs::path where = folder->path();
  // The references point into this coroutine's frame, which stays alive while it waits for the
  // pool.
  auto downloading = blocking_.run([this, &release, where, &progress] { return download(release, where, progress); });
  auto package = co_await std::move(downloading);
  if (!package) co_return core::fail(std::move(package.error()));

  const fs::path file = *package;
  // stop() is checked between the steps, as neither the verification nor the install looks at
  // stopping_ itself.
  if (stopping_) co_return core::fail(update_cancelled());
  // Nothing is unpacked before this succeeds, so tar is never started on a package whose signature
  // does not match.
  auto verifying = blocking_.run([&key, &signature, file] { return verify_file(*key, *signature, file); });
  if (auto verified = co_await std::move(verifying); !verified) {
    core::log::warn(kTargetUpdater, "Güncelleme paketi reddedildi: {}", verified.error().message());
    co_return verified;
  }
  if (stopping_) co_return core::fail(update_cancelled());
  // install_package() repeats check_installable(), since the folder may have changed during the
  // download.
  auto installing = install_package(settings_.install, file);
  auto installed = co_await std::move(installing);
  if (!installed) {
    core::log::error(kTargetUpdater, "Güncelleme kurulamadı: {}", installed.error().message());
    co_return installed;
  }
  core::log::info(kTargetUpdater, "Güncelleme kuruldu: {} -> {}", settings_.current_version, release.version);
  co_return core::Result<void>{};
}

bool Updater::close(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  // False means that the number is unknown or already closed. An install under way goes on with
  // its own copy of the release.
  return held_.erase(rid) > 0;
}

std::size_t Updater::handles() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

}  // namespace vantorel::services::updater
