#pragma once

// What the run-time loaded libraries (libmpv, SDL2) share: the loader's own
// text for a failure and the resolution of one entry point by name.

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>
#include <string_view>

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

}  // namespace vantorel::core
