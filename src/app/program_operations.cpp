/*
 * Answers the page's restart, handle-close and updater calls, and builds the settings the updater
 * is created from. Restart and close are answered before the handler returns; a check or an
 * install is spawned on the runtime as a coroutine that replies when its work ends. A true result
 * means the call was taken and its reply is given here or by that coroutine, while false leaves
 * the reply untouched.
 */
#include "app/program_operations.hpp"

#include <nlohmann/json.hpp>

#include "app/manifest.hpp"

namespace vantorel::app {

namespace {

using Json = nlohmann::ordered_json;

// Parsing without exceptions turns malformed text into a discarded value, which fails the object
// test. The key is tested first because the const lookup needs it present. -1, 1.0 and "7" are
// refused, and so is 4294967296, which the cast would otherwise narrow to 0.
std::optional<std::uint32_t> rid_of(std::string_view args_json) {
  const auto args = nlohmann::json::parse(args_json, nullptr, false);
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned()) return std::nullopt;
  const auto rid = args["rid"].get<std::uint64_t>();
  if (rid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(rid);
}

const char* kNoUpdater = "Güncelleyici kullanılamıyor";

// Holds the updater by value, so it lives in the coroutine's frame across the wait.
boost::asio::awaitable<void> run_check(std::shared_ptr<services::updater::Updater> updater, platform::Reply reply) {
  auto checking = updater->check();
  auto found = co_await std::move(checking);
  if (!found) {
    reply(false, Json(found.error().display_text()));
  } else if (!found->has_value()) {
    reply(true, Json(nullptr));
  } else {
    reply(true, services::updater::to_json(**found));
  }
}

boost::asio::awaitable<void> run_install(std::shared_ptr<services::updater::Updater> updater, std::uint32_t rid,
                                         platform::Report report, platform::Reply reply) {
  auto installing =
      updater->download_and_install(rid, [report](const services::updater::DownloadEvent& event) {
        report(services::updater::to_json(event));
      });
  auto installed = co_await std::move(installing);
  if (installed) {
    reply(true, Json(nullptr));
  } else {
    reply(false, Json(installed.error().display_text()));
  }
}

}  // namespace

services::updater::UpdaterSettings updater_settings(const std::filesystem::path& executable,
                                                    const ServiceEndpoints& endpoints) {
  services::updater::UpdaterSettings settings;
  settings.endpoint = endpoints.update_endpoint;
  settings.url_policy = endpoints.url_policy();
  settings.public_key = std::string(kUpdaterPubkey);
  settings.current_version = std::string(kVersion);
  // For /opt/app/vantorel the folder is /opt/app and the name vantorel.
  settings.install.program_dir = executable.parent_path();
  settings.install.executable_name = executable.filename().string();
  settings.user_agent = std::string(kDisplayName) + "/" + std::string(kVersion);
  return settings;
}

bool handle_program_operation(const ProgramOperations& ops, std::string_view module, std::string_view operation,
                              std::string_view args_json, platform::Report report, platform::Reply reply) {
  if (module == "process" && operation == "restart") {
    // Replies first, since the restart begins the program's exit.
    reply(true, Json(nullptr));
    if (ops.restart) ops.restart();
    return true;
  }
  if (module == "resources" && operation == "close") {
    // A missing or malformed rid closes nothing, yet the call still succeeds.
    if (const auto rid = rid_of(args_json); rid && ops.updater) ops.updater->close(*rid);
    reply(true, Json(nullptr));
    return true;
  }
  if (module != "updater" || (operation != "check" && operation != "downloadAndInstall")) return false;
  if (!ops.updater || ops.runtime == nullptr) {
    reply(false, Json(kNoUpdater));
    return true;
  }
  if (operation == "check") {
    ops.runtime->spawn([updater = ops.updater, reply] { return run_check(updater, reply); });
    return true;
  }
  // Read before the spawn because args_json is only a view; the coroutine gets the number.
  const auto rid = rid_of(args_json);
  if (!rid) {
    reply(false, Json("Güncelleme tanıtıcısı geçersiz"));
    return true;
  }
  ops.runtime->spawn([updater = ops.updater, rid = *rid, report = std::move(report), reply] {
    return run_install(updater, rid, report, reply);
  });
  return true;
}

}  // namespace vantorel::app
