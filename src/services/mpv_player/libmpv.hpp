#pragma once

// libmpv is not linked into the program: it is found and loaded at run time
// (libmpv.so.2) the first time a player slot needs a thread, and its entry
// points are resolved by name into one shared, immutable `MpvLib`. Every slot
// thread calls libmpv only through it. A library that loaded stays loaded
// until the process ends: later loads of the same file get the same `MpvLib`
// without opening the file again, and it is never closed (a reload costs a
// good part of the time from a click to the first picture).

#include <mpv/client.h>
#include <mpv/render.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vantorel::services::mpv_player {

// The file the search looks for, in every candidate folder and bare.
inline constexpr const char* LIBMPV_FILE_NAME = "libmpv.so.2";
// The development tree's folder that holds resources/ with a libmpv copy.
inline constexpr const char* DEV_PROJECT_FOLDER = "src";

class MpvLib {
 public:
  ~MpvLib();
  MpvLib(const MpvLib&) = delete;
  MpvLib& operator=(const MpvLib&) = delete;

  // The client API, in resolution order.
  decltype(&::mpv_create) create = nullptr;
  decltype(&::mpv_initialize) initialize = nullptr;
  decltype(&::mpv_terminate_destroy) terminate_destroy = nullptr;
  decltype(&::mpv_set_option) set_option = nullptr;
  decltype(&::mpv_set_option_string) set_option_string = nullptr;
  decltype(&::mpv_set_property) set_property = nullptr;
  decltype(&::mpv_set_property_string) set_property_string = nullptr;
  decltype(&::mpv_get_property) get_property = nullptr;
  decltype(&::mpv_get_property_string) get_property_string = nullptr;
  decltype(&::mpv_free) free = nullptr;
  decltype(&::mpv_request_log_messages) request_log_messages = nullptr;
  decltype(&::mpv_command) command = nullptr;
  decltype(&::mpv_wait_event) wait_event = nullptr;
  // The slot threads sleep until libmpv wakes them through this.
  decltype(&::mpv_set_wakeup_callback) set_wakeup_callback = nullptr;
  decltype(&::mpv_error_string) error_string = nullptr;
  // Releases what a node read (MPV_FORMAT_NODE) allocated.
  decltype(&::mpv_free_node_contents) free_node_contents = nullptr;
  // The render API that the video surfaces draw through.
  decltype(&::mpv_render_context_create) render_context_create = nullptr;
  decltype(&::mpv_render_context_render) render_context_render = nullptr;
  decltype(&::mpv_render_context_update) render_context_update = nullptr;
  decltype(&::mpv_render_context_set_update_callback) render_context_set_update_callback = nullptr;
  decltype(&::mpv_render_context_free) render_context_free = nullptr;
  decltype(&::mpv_render_context_report_swap) render_context_report_swap = nullptr;

  // The candidate that loaded, as displayed in the log line.
  const std::string& loaded_from() const { return loaded_from_; }

  // Loads one file (a path, or a bare name for the loader's own search) and
  // resolves every entry point. Errors: PlayerNotFound with the loader's text
  // (`load_failure` receives "dlopen failed: ..." for a file that did not
  // load) or the symbol text naming the first missing entry point.
  static core::Result<std::shared_ptr<const MpvLib>> open(const std::string& file, std::string* load_failure = nullptr);

 private:
  MpvLib() = default;
  void* module_ = nullptr;
  std::string loaded_from_;
};

// Where the search looks. Absent folders leave their candidates out.
struct LibmpvSearch {
  std::optional<std::filesystem::path> exe_dir;
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> current_dir;
  // The current-directory candidates are tried only in development builds.
  bool development = false;
  std::vector<std::filesystem::path> system_dirs = {"/usr/lib/x86_64-linux-gnu", "/usr/local/lib"};
  std::string file_name = LIBMPV_FILE_NAME;

  // The running program's folders: the executable's (from /proc/self/exe),
  // the current directory, and the given resource folder.
  static LibmpvSearch for_process(std::optional<std::filesystem::path> resource_dir, bool development);
};

// The candidates in search order; the last is the bare file name.
std::vector<std::filesystem::path> libmpv_candidates(const LibmpvSearch& search);

// The library this process already loaded from one of the candidates (the
// first such candidate in search order), or else the first candidate that
// loads with every entry point, logging the path it came from, and kept for
// the rest of the process; PlayerNotFound otherwise, leaving nothing kept so
// that a later call searches again.
core::Result<std::shared_ptr<const MpvLib>> load_libmpv(const LibmpvSearch& search);

// libmpv requires the C number format; GTK's start sets the user's locale, so
// this runs once the toolkit has started and before any player is created.
void use_c_numeric_locale();

}  // namespace vantorel::services::mpv_player
