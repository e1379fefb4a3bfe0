/*
 * Loads SDL2 at run time and hands out a table of its resolved functions. load_sdl first asks the
 * process-wide registry for a table already kept under the same file name, and only otherwise
 * opens the library and fills a new one. A table is registered only once complete, so callers get
 * either every entry point or an error text.
 */
#include "services/sound/libsdl.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <memory>

#include "core/dynamic_library.hpp"

namespace vantorel::services::sound {

namespace {

template <class Fn>
bool resolve(void* module, const char* name, Fn& slot, std::string& failure) {
  return core::resolve_symbol(module, name, slot, failure, "SDL2");
}

}  // namespace

std::expected<const SdlLib*, std::string> load_sdl(const std::string& file) {
  core::LoadedLibraries& loaded = core::LoadedLibraries::of_process();
  // Stays in scope until the function returns, so it spans the lookup, the load and the keep
  // below.
  const auto held = loaded.hold();
  if (const auto found = loaded.find<SdlLib>(file)) return found.get();

  // Clears any error text left by an earlier loader call, so that what is reported below belongs
  // to this dlopen.
  dlerror();
  // RTLD_NOW makes unresolved dependencies fail here instead of at the first call during playback;
  // RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded later.
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return std::unexpected(core::loader_error("dlopen"));
  auto lib = std::make_shared<SdlLib>();
  std::string failure;
  // The chain stops at the first failure, so the text in failure is about that entry point. A
  // field added to SdlLib needs its own line here, or it stays null in a table that counts as
  // complete.
  const bool ok = resolve(module, "SDL_GetError", lib->get_error, failure) &&
                  resolve(module, "SDL_SetHint", lib->set_hint, failure) &&
                  resolve(module, "SDL_InitSubSystem", lib->init_sub_system, failure) &&
                  resolve(module, "SDL_QuitSubSystem", lib->quit_sub_system, failure) &&
                  resolve(module, "SDL_TLSCleanup", lib->tls_cleanup, failure) &&
                  resolve(module, "SDL_GetDefaultAudioInfo", lib->get_default_audio_info, failure) &&
                  resolve(module, "SDL_GetNumAudioDevices", lib->get_num_audio_devices, failure) &&
                  resolve(module, "SDL_GetAudioDeviceName", lib->get_audio_device_name, failure) &&
                  resolve(module, "SDL_OpenAudioDevice", lib->open_audio_device, failure) &&
                  resolve(module, "SDL_PauseAudioDevice", lib->pause_audio_device, failure) &&
                  resolve(module, "SDL_CloseAudioDevice", lib->close_audio_device, failure) &&
                  resolve(module, "SDL_RWFromConstMem", lib->rw_from_const_mem, failure) &&
                  resolve(module, "SDL_LoadWAV_RW", lib->load_wav_rw, failure) &&
                  resolve(module, "SDL_FreeWAV", lib->free_wav, failure) &&
                  resolve(module, "SDL_NewAudioStream", lib->new_audio_stream, failure) &&
                  resolve(module, "SDL_AudioStreamPut", lib->audio_stream_put, failure) &&
                  resolve(module, "SDL_AudioStreamFlush", lib->audio_stream_flush, failure) &&
                  resolve(module, "SDL_AudioStreamAvailable", lib->audio_stream_available, failure) &&
                  resolve(module, "SDL_AudioStreamGet", lib->audio_stream_get, failure) &&
                  resolve(module, "SDL_FreeAudioStream", lib->free_audio_stream, failure);
  if (!ok) {
    // Only the failure path closes the handle. On success it stays open, because the kept function
    // pointers lead into the library.
    dlclose(module);
    return std::unexpected(std::move(failure));
  }
  // Taken before the move, which leaves lib empty. The caller gets a plain pointer; the registry
  // holds the ownership.
  const SdlLib* kept = lib.get();
  loaded.keep<SdlLib>(file, std::move(lib));
  return kept;
}

}  // namespace vantorel::services::sound
