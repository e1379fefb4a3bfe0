/*
 * Loads one variant of the fake library, gets its control state through an exported function and
 * hands tests both that state and an `MpvLib` opened from the same path.
 */
#pragma once

// The fake libmpv (tests/fake_mpv) as tests load it: its path, its loaded
// `MpvLib`, and its script state, reset for each test.

#include <dlfcn.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "fake_mpv/fake_mpv_control.hpp"
#include "services/mpv_player/libmpv.hpp"

namespace vantorel::test {

class FakeMpv {
 public:
  // "full", or "incomplete" (lacks mpv_request_log_messages).
  static std::string dir(const std::string& variant = "full") { return std::string(VANTOREL_FAKE_MPV_DIR) + "/" + variant; }
  static std::string path(const std::string& variant = "full") { return dir(variant) + "/libmpv.so.2"; }

  explicit FakeMpv(const std::string& variant = "full") : path_(path(variant)) {
    // RTLD_NOW makes unresolved functions fail here rather than at a later call; RTLD_LOCAL keeps
    // the fake's symbols from resolving references in libraries loaded afterwards.
    module_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) throw std::runtime_error(std::string("fake libmpv: ") + dlerror());
    auto* state_fn = reinterpret_cast<fake_mpv::State* (*)()>(dlsym(module_, "fake_mpv_state"));
    if (state_fn == nullptr) throw std::runtime_error("fake libmpv has no fake_mpv_state");
    state_ = state_fn();
    // If the library is still loaded from elsewhere, `dlopen` returns that same copy, along with
    // whatever an earlier test left in it.
    state_->reset();
  }
  // The state comes from this library, so references from `state()` must not be used afterwards.
  ~FakeMpv() { dlclose(module_); }
  FakeMpv(const FakeMpv&) = delete;
  FakeMpv& operator=(const FakeMpv&) = delete;

  fake_mpv::State& state() { return *state_; }
  const std::string& library_path() const { return path_; }

  std::shared_ptr<const services::mpv_player::MpvLib> lib() {
    auto opened = services::mpv_player::MpvLib::open(path_);
    if (!opened) throw std::runtime_error(opened.error().display_text());
    return *opened;
  }

 private:
  std::string path_;
  void* module_ = nullptr;
  fake_mpv::State* state_ = nullptr;
};

}  // namespace vantorel::test
