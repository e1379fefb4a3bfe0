#pragma once

// The shell operations that the program answers itself for the page: the
// updater's check and download-and-install (with progress), the release of an
// update handle, and the process restart. The window's capability set has
// already allowed the call when it gets here.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "app/service_endpoints.hpp"
#include "core/async.hpp"
#include "platform/shell.hpp"
#include "services/updater/updater.hpp"

namespace vantorel::app {

struct ProgramOperations {
  core::AsyncRuntime* runtime = nullptr;
  // Absent when the program cannot update itself; its operations then fail.
  std::shared_ptr<services::updater::Updater> updater;
  // Runs the exit steps and starts the program again afterwards (main thread).
  std::function<void()> restart;
};

// The updater of this build for the program at `executable`: the manifest's
// endpoint and public key, the running version, and the executable's folder.
services::updater::UpdaterSettings updater_settings(const std::filesystem::path& executable,
                                                    const ServiceEndpoints& endpoints = {});

// "updater"."check" answers the update record or null; "updater"."downloadAndInstall"
// ({rid}) reports the download's progress and answers null once installed;
// "resources"."close" ({rid}) releases a handle (unknown ones too);
// "process"."restart" answers, then restarts. False for any other operation.
bool handle_program_operation(const ProgramOperations& ops, std::string_view module, std::string_view operation,
                              std::string_view args_json, platform::Report report, platform::Reply reply);

}  // namespace vantorel::app
