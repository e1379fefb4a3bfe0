// The last exit step, stop_workers: an update whose package download the
// server holds open is broken off and waited for before the workers stop, its
// download folder gone; a curl batch run held mid-way loses its output folder
// although its task never resumes to remove it.

#include "app/stop_workers.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/program_operations.hpp"
#include "services/kick_api/curl.hpp"
#include "support/fake_curl.hpp"
#include "support/raw_http_server.hpp"
#include "support/test_support.hpp"

namespace stop_workers_test {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using vantorel::test::RawConnection;
using vantorel::test::RawHttpServer;
using vantorel::test::TempDir;
using Outcome = std::pair<bool, nlohmann::ordered_json>;

using vantorel::test::base64;

// A public key and a signature that read well: the download is broken off
// long before anything is checked against them.
std::string public_key_setting() {
  return base64("untrusted comment: minisign public key\n" + base64("Ed" + std::string(40, '\x01')) + "\n");
}
std::string signature_text() {
  return "untrusted comment: signature\n" + base64("ED" + std::string(72, '\x02')) + "\ntrusted comment: t\n" +
         base64(std::string(64, '\x03')) + "\n";
}

std::vector<std::string> names_in(const fs::path& dir, std::string_view prefix = {}) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Polls `done` for at most a minute: a guard against a hang, not a measure.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The reply of one shell operation.
struct Answer {
  std::future<Outcome> future;
  vantorel::platform::Reply reply() {
    auto promise = std::make_shared<std::promise<Outcome>>();
    future = promise->get_future();
    return [promise](bool ok, nlohmann::ordered_json value) { promise->set_value({ok, std::move(value)}); };
  }
};

constexpr std::size_t kPackageLength = 1024 * 1024;

// The update server: the manifest names a newer release whose package
// answers its head and a first piece, then nothing until the client leaves.
class HoldingUpdateServer {
 public:
  HoldingUpdateServer()
      : server_([this](std::shared_ptr<RawConnection> connection) { return serve(this, std::move(connection)); }) {}

  std::string manifest_url() const { return server_.url("/latest.json"); }
  vantorel::services::kick_api::UrlPolicy policy() const { return server_.policy(); }
  // Ready once the package's first piece has been sent.
  std::future<void>& package_begun() { return begun_future_; }

 private:
  static asio::awaitable<void> serve(HoldingUpdateServer* self, std::shared_ptr<RawConnection> connection) {
    for (;;) {
      auto reading = connection->read_head();
      const std::optional<std::string> head = co_await std::move(reading);
      if (!head) co_return;
      if (head->starts_with("GET /latest.json ")) {
        nlohmann::json doc;
        doc["version"] = "9.0.0";
        doc["platforms"][std::string(vantorel::services::updater::platform_name())] = {
            {"url", self->server_.url("/package.tar.gz")}, {"signature", signature_text()}};
        auto answering = connection->write(vantorel::test::raw_answer(200, doc.dump()));
        co_await std::move(answering);
        continue;
      }
      auto answering = connection->write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}",
                                                     kPackageLength, std::string(64 * 1024, 'p')));
      co_await std::move(answering);
      if (!self->begun_told_.exchange(true)) self->begun_.set_value();
      auto holding = connection->peer_closed_within(std::chrono::minutes(10));
      co_await std::move(holding);
      co_return;
    }
  }

  std::promise<void> begun_;
  std::future<void> begun_future_ = begun_.get_future();
  std::atomic<bool> begun_told_{false};
  RawHttpServer server_;  // last: stopped first
};

TEST(StopWorkers, AnUpdateDownloadHeldByTheServerEndsWithItsFolderBeforeTheWorkersStop) {
  using vantorel::app::handle_program_operation;
  HoldingUpdateServer server;
  TempDir root;
  TempDir temp;
  const fs::path program_dir = root / "Vantorel";
  fs::create_directories(program_dir);
  vantorel::test::write_file(program_dir / "vantorel", "old program");

  vantorel::services::updater::UpdaterSettings settings;
  settings.endpoint = server.manifest_url();
  settings.public_key = public_key_setting();
  settings.current_version = "2.6.12";
  settings.install.program_dir = program_dir;
  settings.install.executable_name = "vantorel";
  settings.url_policy = server.policy();
  settings.temp_root = temp.path();

  auto runtime = std::make_unique<vantorel::core::AsyncRuntime>();
  vantorel::app::ProgramOperations ops;
  ops.runtime = runtime.get();
  ops.updater = std::make_shared<vantorel::services::updater::Updater>(settings);
  const auto no_report = [](nlohmann::ordered_json) {};

  Answer checked;
  ASSERT_TRUE(handle_program_operation(ops, "updater", "check", "{}", no_report, checked.reply()));
  ASSERT_EQ(checked.future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto [found, update] = checked.future.get();
  ASSERT_TRUE(found) << update.dump();

  Answer installed;
  const std::string args = fmt::format(R"({{"rid":{}}})", update["rid"].get<std::uint32_t>());
  ASSERT_TRUE(handle_program_operation(ops, "updater", "downloadAndInstall", args, no_report, installed.reply()));
  ASSERT_EQ(server.package_begun().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The download is under way, in its folder.
  const auto during = names_in(temp.path());
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(during.front().starts_with("vantorel-update-")) << during.front();

  vantorel::app::stop_workers(*runtime, ops.updater.get());

  // The download was broken off and its task has ended: the install answered
  // (refused) on the workers before they stopped, and nothing of it is left.
  EXPECT_TRUE(names_in(temp.path()).empty());
  ASSERT_EQ(installed.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto [install_ok, install_value] = installed.future.get();
  EXPECT_FALSE(install_ok);
  EXPECT_NE(install_value.dump().find("iptal"), std::string::npos) << install_value.dump();
  EXPECT_EQ(vantorel::test::read_file(program_dir / "vantorel"), "old program");

  // Nothing runs on into what goes away now.
  runtime.reset();
  ops.updater.reset();
}

// run_curl_batch on the workers, with what it needs kept in its own frame.
asio::awaitable<void> batch_task(vantorel::services::kick_api::KickEnvironment env, std::vector<std::string> urls) {
  auto batching = vantorel::services::kick_api::run_curl_batch(env, urls, std::nullopt);
  co_await std::move(batching);
}

TEST(StopWorkers, ACurlBatchRunCutShortLeavesNoOutputFolder) {
  vantorel::test::FakeCurl curl;
  TempDir tmp;
  vantorel::test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const std::vector<std::string> urls = {"https://kick.com/api/v2/channels/a", "https://kick.com/api/v2/channels/b"};
  for (const auto& url : urls) curl.set_batch_body(url, R"({"slug":"x"})");
  curl.hold_batch_runs();
  vantorel::services::kick_api::KickEnvironment env;
  env.curl_program = curl.program();

  auto runtime = std::make_unique<vantorel::core::AsyncRuntime>();
  runtime->spawn([env, urls] { return batch_task(env, urls); });
  // The run has written its files and waits.
  const auto written = [&] {
    const auto folders = names_in(tmp.path(), vantorel::services::kick_api::kBatchFolderPrefix);
    return folders.size() == 1 && fs::exists(tmp / folders.front() / "1.json");
  };
  ASSERT_TRUE(eventually(written));

  vantorel::app::stop_workers(*runtime, nullptr);

  EXPECT_TRUE(names_in(tmp.path(), vantorel::services::kick_api::kBatchFolderPrefix).empty());
  curl.release();
  runtime.reset();
}

}  // namespace

}  // namespace stop_workers_test
