#pragma once

// Web-view windows in memory: which exist, what each call asked for (in
// order), and the cookies each cookie read answers, scripted per read.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web_views.hpp"

namespace vantorel::test {

class FakeWebViews final : public platform::WebViews {
 public:
  using Cookies = std::vector<platform::WebCookie>;

  // What the next cookie reads answer, one per read (nothing: the read
  // fails); the last one repeats. A read with no script answers an empty list.
  void script_cookies(std::vector<std::optional<Cookies>> reads) {
    std::lock_guard lock(mutex_);
    reads_.assign(reads.begin(), reads.end());
  }
  // The window goes away before read number `read` (1-based) would run.
  void close_before_read(int read) {
    std::lock_guard lock(mutex_);
    close_before_read_ = read;
  }
  void open(std::string label) {
    std::lock_guard lock(mutex_);
    windows_[std::move(label)] = true;
  }
  bool fail_create = false;

  // Back to no windows, no script and no calls.
  void reset() {
    std::lock_guard lock(mutex_);
    windows_.clear();
    reads_.clear();
    calls_.clear();
    created_.clear();
    reads_done_ = 0;
    close_before_read_ = 0;
    fail_create = false;
    last_cookie_url.clear();
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int cookie_reads() const {
    std::lock_guard lock(mutex_);
    return reads_done_;
  }
  std::vector<platform::RemoteWindowSpec> created() const {
    std::lock_guard lock(mutex_);
    return created_;
  }

  bool exists(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (label == "kick-auth" && close_before_read_ > 0 && reads_done_ + 1 >= close_before_read_)
      windows_.erase("kick-auth");
    return windows_.contains(std::string(label));
  }
  core::Result<void> create_remote_window(const platform::RemoteWindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("create " + spec.label);
    if (fail_create) return core::fail(core::AppError::general("no display"));
    created_.push_back(spec);
    windows_[spec.label] = true;
    return {};
  }
  core::Result<void> evaluate_script(std::string_view label, std::string script) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("script " + std::string(label) + " " + script);
    return {};
  }
  core::Result<void> show_and_focus(std::string_view label) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("show " + std::string(label));
    return {};
  }
  core::Result<void> request_close(std::string_view label) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("close " + std::string(label));
    windows_.erase(std::string(label));
    return {};
  }
  core::Result<Cookies> cookies(std::string_view label, std::string url) override {
    std::lock_guard lock(mutex_);
    ++reads_done_;
    last_cookie_url = url;
    (void)label;
    if (reads_.empty()) return Cookies{};
    std::optional<Cookies> next = reads_.front();
    if (reads_.size() > 1) reads_.pop_front();
    if (!next) return core::fail(core::AppError::general("timed out"));
    return *next;
  }
  void clear_browsing_data(std::string_view label) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("clear " + std::string(label));
  }

  std::string last_cookie_url;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, bool> windows_;
  std::deque<std::optional<Cookies>> reads_;
  std::vector<std::string> calls_;
  std::vector<platform::RemoteWindowSpec> created_;
  int reads_done_ = 0;
  int close_before_read_ = 0;
};

}  // namespace vantorel::test
