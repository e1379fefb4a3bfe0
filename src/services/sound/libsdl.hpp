#pragma once

// SDL2 is not linked into the program: linking it (and the fourteen audio and
// codec libraries it brings) added to every start, while most runs never play
// an alert. The alert sound's backend loads it (kSdlLibraryFile) the first
// time it opens an output, and resolves the entry points it uses by name into
// one shared, immutable `SdlLib`. A library that loaded stays loaded until the
// process ends (SDL keeps threads and handlers of its own).

#include <SDL.h>

#include <expected>
#include <string>

namespace vantorel::services::sound {

struct SdlLib {
  decltype(&::SDL_GetError) get_error = nullptr;
  decltype(&::SDL_SetHint) set_hint = nullptr;
  decltype(&::SDL_InitSubSystem) init_sub_system = nullptr;
  decltype(&::SDL_QuitSubSystem) quit_sub_system = nullptr;
  decltype(&::SDL_TLSCleanup) tls_cleanup = nullptr;
  decltype(&::SDL_GetDefaultAudioInfo) get_default_audio_info = nullptr;
  decltype(&::SDL_GetNumAudioDevices) get_num_audio_devices = nullptr;
  decltype(&::SDL_GetAudioDeviceName) get_audio_device_name = nullptr;
  decltype(&::SDL_OpenAudioDevice) open_audio_device = nullptr;
  decltype(&::SDL_PauseAudioDevice) pause_audio_device = nullptr;
  decltype(&::SDL_CloseAudioDevice) close_audio_device = nullptr;
  decltype(&::SDL_RWFromConstMem) rw_from_const_mem = nullptr;
  decltype(&::SDL_LoadWAV_RW) load_wav_rw = nullptr;
  decltype(&::SDL_FreeWAV) free_wav = nullptr;
  decltype(&::SDL_NewAudioStream) new_audio_stream = nullptr;
  decltype(&::SDL_AudioStreamPut) audio_stream_put = nullptr;
  decltype(&::SDL_AudioStreamFlush) audio_stream_flush = nullptr;
  decltype(&::SDL_AudioStreamAvailable) audio_stream_available = nullptr;
  decltype(&::SDL_AudioStreamGet) audio_stream_get = nullptr;
  decltype(&::SDL_FreeAudioStream) free_audio_stream = nullptr;
};

// The library `file` (a path, or a bare name for the loader's own search) with
// every entry point resolved. Loaded once per process and file; a failure is
// not kept, so the next call tries again. The error says why: the loader's
// text, or the first entry point that is missing.
std::expected<const SdlLib*, std::string> load_sdl(const std::string& file);

}  // namespace vantorel::services::sound
