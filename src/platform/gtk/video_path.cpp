/*
 * Settles on a drawing path lazily and keeps the answer: the constructor takes it from the
 * environment, or the first call of `path()` derives it from a probe of the display. The probe
 * makes a short-lived GL context and reads the renderer's name through `gl_proc`, and that name is
 * then searched for known software rasterisers. Probe results and the chosen path are cached in
 * plain members without a lock, so one object belongs to one thread, the one that runs GTK. After
 * that only `gl_failed` can change the path.
 */
#include "platform/gtk/video_path.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/log.hpp"
#include "core/log_targets.hpp"

namespace vantorel::platform::gtk {

namespace {

constexpr unsigned kGlRenderer = 0x1F01;  // GL_RENDERER
constexpr const char* kPathVariable = "VANTOREL_VIDEO";

using GlxGetProcAddress = void* (*)(const unsigned char*);
using GlGetString = const unsigned char* (*)(unsigned);

}  // namespace

void* gl_proc(void*, const char* name) {
  // Looked up once per process, and a failure is kept as well. RTLD_NOLOAD first takes the library
  // already in the process; the handle is never closed, because the returned pointers must stay
  // valid.
  static GlxGetProcAddress lookup = [] {
    void* gl = dlopen("libGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (gl == nullptr) gl = dlopen("libGL.so.1", RTLD_LAZY);
    return gl == nullptr ? nullptr : reinterpret_cast<GlxGetProcAddress>(dlsym(gl, "glXGetProcAddressARB"));
  }();
  return lookup == nullptr ? nullptr : lookup(reinterpret_cast<const unsigned char*>(name));
}

GlProbe probe_gl() {
  GlProbe probe;
  GdkWindowAttr attributes{};
  attributes.window_type = GDK_WINDOW_TOPLEVEL;
  attributes.wclass = GDK_INPUT_OUTPUT;
  attributes.width = 1;
  attributes.height = 1;
  GdkWindow* window = gdk_window_new(nullptr, &attributes, 0);
  if (window == nullptr) {
    probe.failure = "GL denemesi için pencere oluşturulamadı";
    return probe;
  }
  GError* error = nullptr;
  GdkGLContext* context = gdk_window_create_gl_context(window, &error);
  // A context that was made but not realized is dropped and nulled here, so both kinds of failure
  // end in the branch below with `error` set.
  if (context != nullptr && !gdk_gl_context_realize(context, &error)) g_clear_object(&context);
  if (context == nullptr) {
    probe.failure = error != nullptr ? error->message : "GL bağlamı oluşturulamadı";
  } else {
    // glGetString answers only for a current context, so this comes before the lookup and the
    // call.
    gdk_gl_context_make_current(context);
    auto get_string = reinterpret_cast<GlGetString>(gl_proc(nullptr, "glGetString"));
    const unsigned char* name = get_string != nullptr ? get_string(kGlRenderer) : nullptr;
    if (name != nullptr) {
      probe.available = true;
      // Copied into the probe's own string while the context still lives, since GL owns the
      // original.
      probe.renderer = reinterpret_cast<const char*>(name);
    } else {
      probe.failure = "GL çizicisinin adı okunamadı";
    }
    gdk_gl_context_clear_current();
    g_object_unref(context);
  }
  if (error != nullptr) g_error_free(error);
  gdk_window_destroy(window);
  return probe;
}

std::optional<VideoPath> forced_video_path(const char* value) {
  // A string_view must not be built from null. The match is exact: "GL" or an empty value names no
  // path.
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (text == "gl") return VideoPath::Gl;
  if (text == "software") return VideoPath::Software;
  return std::nullopt;
}

bool software_gl_renderer(std::string_view renderer) {
  std::string lower(renderer);
  // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
  // which is undefined. "Software Rasterizer" becomes "software rasterizer" and matches below.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
    if (lower.find(name) != std::string::npos) return true;
  }
  return false;
}

const char* video_path_name(VideoPath path) { return path == VideoPath::Gl ? "gl" : "software"; }

VideoPathChoice::VideoPathChoice(std::function<GlProbe()> probe) : probe_(std::move(probe)) {
  const char* forced = std::getenv(kPathVariable);
  if (auto path = forced_video_path(forced)) {
    path_ = *path;
    forced_ = true;
    core::log::info(core::log::kTargetLib, "Video yolu: {} ({}={} ile seçildi)", video_path_name(*path), kPathVariable,
                    forced);
    if (*path == VideoPath::Gl) {
      // Probed only for the log: a forced GL path stays even when the probe fails. GTK must
      // therefore be initialised before construction in this case.
      const GlProbe& gl = probed();
      if (gl.available) {
        core::log::info(core::log::kTargetLib, "GL çizicisi: {}", gl.renderer);
      } else {
        core::log::warn(core::log::kTargetLib, "GL istendi ama yok ({}): videolar açılamayacak", gl.failure);
      }
    }
  } else if (forced != nullptr && forced[0] != '\0') {
    core::log::warn(core::log::kTargetLib, "{}={} tanınmadı (gl ya da software); yol ekrana göre seçilecek",
                    kPathVariable, forced);
  }
}

const GlProbe& VideoPathChoice::probed() {
  // A failed probe is stored too, so it is never repeated.
  if (!probed_) probed_ = probe_ ? probe_() : probe_gl();
  return *probed_;
}

bool VideoPathChoice::display_has_gl() {
  // With no probe passed in, `probed()` already describes the display and the same result serves
  // both questions.
  if (!probe_) return probed().available;
  if (!display_gl_) display_gl_ = probe_gl();
  return display_gl_->available;
}

VideoPath VideoPathChoice::path() {
  if (path_) return *path_;
  const GlProbe& gl = probed();
  // Checked before the name, which is empty when the probe failed and would otherwise pass for
  // hardware.
  if (!gl.available) {
    path_ = VideoPath::Software;
    core::log::info(core::log::kTargetLib, "Video yolu: software (ekranda GL yok: {})", gl.failure);
  } else if (software_gl_renderer(gl.renderer)) {
    path_ = VideoPath::Software;
    core::log::info(core::log::kTargetLib, "Video yolu: software (GL çizicisi yazılımsal: {})", gl.renderer);
  } else {
    path_ = VideoPath::Gl;
    core::log::info(core::log::kTargetLib, "Video yolu: gl (GL çizicisi: {})", gl.renderer);
  }
  return *path_;
}

void VideoPathChoice::gl_failed(std::string_view why) {
  // An unset path does not equal Software, so a failure reported before the first `path()` call
  // also settles the choice, and no probe follows. Repeated failures return here and log nothing
  // more.
  if (forced_ || path_ == VideoPath::Software) return;
  path_ = VideoPath::Software;
  core::log::warn(core::log::kTargetLib, "Video yolu: software (GL yüzeyi çizemedi: {})", why);
}

}  // namespace vantorel::platform::gtk
