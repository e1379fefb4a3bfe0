#pragma once

// What the run-time loaded libraries (libmpv, SDL2) share: the loader's own
// text for a failure, the resolution of one entry point by name, and the
// registry of the libraries this process has loaded.

#include <dlfcn.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace vantorel::core {

// The loader's text for the last failure of `call`, or a fallback when it has none.
inline std::string loader_error(std::string_view call) {
  const char* text = dlerror();
  if (text == nullptr || *text == '\0') return fmt::format("{} failed, but system did not report the error", call);
  return fmt::format("{} failed: {}", call, text);
}

// Resolves `name` in `module` into `slot`; on failure `failure` reads
// "<library> sembol hatası (<name>): <loader text>".
template <class Fn>
bool resolve_symbol(void* module, const char* name, Fn& slot, std::string& failure, std::string_view library) {
  dlerror();  // clear a stale text
  void* address = dlsym(module, name);
  if (address == nullptr) {
    failure = fmt::format("{} sembol hatası ({}): {}", library, name, loader_error("dlsym"));
    return false;
  }
  slot = reinterpret_cast<Fn>(address);
  return true;
}

// The libraries this process loaded, by their entry-point table's type and
// the file given to the loader. Entries are never removed, so a library once
// loaded is never closed: SDL keeps threads and handlers of its own, and
// opening libmpv again costs a good part of the time from a click to the
// first picture. The registry itself is never destroyed, so nothing is
// closed at exit either.
class LoadedLibraries {
 public:
  static LoadedLibraries& of_process() {
    static auto* libraries = new LoadedLibraries();
    return *libraries;
  }

  // Held for a whole search (look-ups, loads and the keeping of the one that
  // loaded), so that two loads never run at once.
  [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock(mutex_); }

  // The library kept for `file`, or null. Only while held.
  template <class Lib>
  std::shared_ptr<const Lib> find(const std::string& file) const {
    const auto it = by_file_.find({std::type_index(typeid(Lib)), file});
    return it == by_file_.end() ? nullptr : std::static_pointer_cast<const Lib>(it->second);
  }

  // Keeps `lib` as the library of `file` for the rest of the process. Only while held.
  template <class Lib>
  void keep(const std::string& file, std::shared_ptr<const Lib> lib) {
    by_file_.emplace(std::pair{std::type_index(typeid(Lib)), file}, std::move(lib));
  }

 private:
  LoadedLibraries() = default;
  std::mutex mutex_;
  std::map<std::pair<std::type_index, std::string>, std::shared_ptr<const void>> by_file_;
};

}  // namespace vantorel::core
