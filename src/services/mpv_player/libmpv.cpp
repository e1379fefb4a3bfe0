/*
 * Finds libmpv at run time and turns it into a table of function pointers.
 * LibmpvSearch::for_process gathers the folders, libmpv_candidates orders them into paths, and
 * load_libmpv first asks the process-wide store for a library already loaded from any of these
 * paths before it opens files one by one. MpvLib::open does the loading and reports a file that
 * did not load differently from one that lacks a symbol, and load_libmpv continues or stops
 * accordingly.
 */
#include "services/mpv_player/libmpv.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <clocale>
#include <system_error>

#include "core/dynamic_library.hpp"
#include "core/log.hpp"
#include "services/logging/targets.hpp"

namespace vantorel::services::mpv_player {

namespace fs = std::filesystem;
using logging::kTargetMpvPlayer;

namespace {

// Fn is deduced from the slot, so each pointer keeps the exact type that the mpv headers declare.
template <class Fn>
bool resolve(void* module, const char* name, Fn& slot, std::string& failure) {
  return core::resolve_symbol(module, name, slot, failure, "libmpv");
}

}  // namespace

MpvLib::~MpvLib() {
  // Every pointer in the table becomes invalid here, so callers must hold the shared_ptr for as
  // long as they call through it.
  if (module_ != nullptr) dlclose(module_);
}

core::Result<std::shared_ptr<const MpvLib>> MpvLib::open(const std::string& file, std::string* load_failure) {
  // Clears an error left by an earlier loader call, so that the text read below belongs to this
  // dlopen.
  dlerror();
  // RTLD_NOW makes an unresolved function fail here instead of at its first call during playback;
  // RTLD_LOCAL keeps libmpv's symbols out of the lookups of libraries loaded later.
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::string text = core::loader_error("dlopen");
    // Filled only when the file did not load. load_libmpv relies on it staying empty for a missing
    // symbol.
    if (load_failure != nullptr) *load_failure = text;
    return core::fail(core::AppError::player_not_found(std::move(text)));
  }
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<MpvLib> lib(new MpvLib());
  lib->module_ = module;  // released by the destructor, also on a symbol failure below
  lib->loaded_from_ = file;
  std::string failure;
  // The chain stops at the first name that is missing, which leaves that name's text in failure.
  const bool ok = resolve(module, "mpv_create", lib->create, failure) &&
                  resolve(module, "mpv_initialize", lib->initialize, failure) &&
                  resolve(module, "mpv_terminate_destroy", lib->terminate_destroy, failure) &&
                  resolve(module, "mpv_set_option", lib->set_option, failure) &&
                  resolve(module, "mpv_set_option_string", lib->set_option_string, failure) &&
                  resolve(module, "mpv_set_property", lib->set_property, failure) &&
                  resolve(module, "mpv_set_property_string", lib->set_property_string, failure) &&
                  resolve(module, "mpv_get_property", lib->get_property, failure) &&
                  resolve(module, "mpv_get_property_string", lib->get_property_string, failure) &&
                  resolve(module, "mpv_free", lib->free, failure) &&
                  resolve(module, "mpv_request_log_messages", lib->request_log_messages, failure) &&
                  resolve(module, "mpv_command", lib->command, failure) &&
                  resolve(module, "mpv_wait_event", lib->wait_event, failure) &&
                  resolve(module, "mpv_set_wakeup_callback", lib->set_wakeup_callback, failure) &&
                  resolve(module, "mpv_error_string", lib->error_string, failure) &&
                  resolve(module, "mpv_free_node_contents", lib->free_node_contents, failure) &&
                  resolve(module, "mpv_render_context_create", lib->render_context_create, failure) &&
                  resolve(module, "mpv_render_context_render", lib->render_context_render, failure) &&
                  resolve(module, "mpv_render_context_update", lib->render_context_update, failure) &&
                  resolve(module, "mpv_render_context_set_update_callback", lib->render_context_set_update_callback,
                          failure) &&
                  resolve(module, "mpv_render_context_free", lib->render_context_free, failure) &&
                  resolve(module, "mpv_render_context_report_swap", lib->render_context_report_swap, failure);
  if (!ok) return core::fail(core::AppError::player_not_found(std::move(failure)));
  return std::shared_ptr<const MpvLib>(std::move(lib));
}

LibmpvSearch LibmpvSearch::for_process(std::optional<fs::path> resource_dir, bool development) {
  LibmpvSearch search;
  std::error_code ec;
  // If the link cannot be read, exe_dir stays absent and its two candidates are left out; the
  // search still works with the rest.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) search.exe_dir = exe.parent_path();
  const fs::path cwd = fs::current_path(ec);
  if (!ec) search.current_dir = cwd;
  search.resource_dir = std::move(resource_dir);
  search.development = development;
  return search;
}

// With every folder set, development on and the default system folders, this gives 2 + 2 + 3 + 2 +
// 1 = 10 candidates. Files beside the program come before the system's copy, and repeated paths
// are not removed.
std::vector<fs::path> libmpv_candidates(const LibmpvSearch& search) {
  std::vector<fs::path> out;
  const std::string& name = search.file_name;
  if (search.exe_dir) {
    out.push_back(*search.exe_dir / name);
    out.push_back(*search.exe_dir / "resources" / name);
  }
  if (search.resource_dir) {
    out.push_back(*search.resource_dir / name);
    out.push_back(*search.resource_dir / "resources" / name);
  }
  if (search.development && search.current_dir) {
    out.push_back(*search.current_dir / DEV_PROJECT_FOLDER / "resources" / name);
    out.push_back(*search.current_dir / "resources" / name);
    out.push_back(*search.current_dir / name);
  }
  for (const fs::path& dir : search.system_dirs) out.push_back(dir / name);
  out.emplace_back(name);
  return out;
}

core::Result<std::shared_ptr<const MpvLib>> load_libmpv(const LibmpvSearch& search) {
  core::LoadedLibraries& loaded = core::LoadedLibraries::of_process();
  // Lives until the function returns, so the look-up, the loading and the keep below all happen
  // under the same hold.
  const auto held = loaded.hold();
  const auto candidates = libmpv_candidates(search);
  // A bare name goes to the loader's own search; a relative path must not,
  // so every other candidate is passed as an absolute path.
  auto loader_file = [&search](const fs::path& candidate) {
    return candidate == fs::path(search.file_name) ? search.file_name : fs::absolute(candidate).string();
  };
  // A full pass over the kept libraries comes before any file is opened, so a library kept from a
  // late candidate wins over a file that has since appeared at an earlier one.
  for (const fs::path& candidate : candidates) {
    if (auto kept = loaded.find<MpvLib>(loader_file(candidate))) return kept;
  }
  std::string last_failure;
  for (const fs::path& candidate : candidates) {
    // The bare name is not checked on disk: the loader searches its own folders for it, and a
    // status call would look in the current directory.
    const bool bare = candidate == fs::path(search.file_name);
    if (!bare) {
      std::error_code ec;
      (void)fs::status(candidate, ec);
      if (ec) continue;  // unreachable or absent: skipped without a failure text
    }
    const std::string file = loader_file(candidate);
    std::string load_failure;
    auto lib = MpvLib::open(file, &load_failure);
    if (lib) {
      core::log::info(kTargetMpvPlayer, "libmpv başarıyla yüklendi: {}", candidate.string());
      // Kept under the same text that the look-up above builds, otherwise a later call would not
      // find it.
      loaded.keep(file, *lib);
      return lib;
    }
    // This ends the search: a complete copy further down the list is not tried.
    if (load_failure.empty()) return core::fail(std::move(lib.error()));  // loaded, but an entry point is missing
    // Each failure replaces the one before. The bare name comes last and is not skipped, so the
    // final message normally shows its failure.
    last_failure = fmt::format("{} ({})", candidate.string(), load_failure);
  }
  std::string text = fmt::format(
      "{} bulunamadı. Debian'da “libmpv2” paketini kurun (sudo apt install libmpv2) ya da dosyayı programın "
      "yanındaki 'resources' klasörüne koyun.",
      search.file_name);
  if (!last_failure.empty()) text += fmt::format(" Son hata: {}", last_failure);
  return core::fail(core::AppError::player_not_found(std::move(text)));
}

// Changes the number format of the whole process, so that 0.5 is written and read with a point
// even where the user's locale has a comma. The other locale categories stay as they are.
void use_c_numeric_locale() { std::setlocale(LC_NUMERIC, "C"); }

}  // namespace vantorel::services::mpv_player
