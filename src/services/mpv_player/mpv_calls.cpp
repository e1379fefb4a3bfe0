/*
 * Checks and converts arguments before each write to a libmpv instance, and copies or tests what
 * each read brings back. The string setters share the set_string template, while the double and
 * flag setters hand set_property a pointer to a local value. The setters and run_mpv_command word
 * a negative return code through mpv_error_text, which looks it up in the table of
 * mpv_error_reason. The property reads drop the code instead and give an empty optional, so their
 * caller learns that a read failed but not why.
 */
#include "services/mpv_player/mpv_calls.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

#include "core/unicode.hpp"

namespace vantorel::services::mpv_player {

namespace {

// A C string of `text`, or none when the text holds a NUL byte.
std::optional<std::string> c_string(std::string_view text) {
  // A C string ends at its first NUL, so "vol\0ume" would reach libmpv as "vol" and address
  // another name; such text is refused rather than cut short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The copy supplies the terminator, which a string_view does not promise.
  return std::string(text);
}

}  // namespace

namespace {

// The string setters share their checks; only the entry point and the texts differ.
template <class Setter>
core::Result<void> set_string(Setter setter, std::string_view name, std::string_view value,
                              std::string_view kind) {
  // The name is checked before the value, so when both hold a NUL the error is about the name.
  const auto c_name = c_string(name);
  if (!c_name) return core::fail(core::AppError::invalid_input(fmt::format("Geçersiz mpv {} adı: {}", kind, name)));
  const auto c_value = c_string(value);
  if (!c_value) {
    // The message gives the name only; the rejected value is left out of it.
    return core::fail(core::AppError::invalid_input(fmt::format("Geçersiz mpv {} değeri: {}", kind, name)));
  }
  // Both pointers borrow from the local strings above, which stay alive until the setter returns.
  const int rc = setter(c_name->c_str(), c_value->c_str());
  if (rc < 0) {
    return core::fail(
        core::AppError::general(fmt::format("mpv {} '{}' ayarlanamadı: {}", kind, name, mpv_error_text(rc))));
  }
  return {};
}

}  // namespace

core::Result<void> set_option_string(const MpvLib& lib, mpv_handle* ctx, std::string_view name,
                                     std::string_view value) {
  // The lambda captures by reference, which holds because set_string calls it before returning and
  // does not store it.
  return set_string(
      [&](const char* n, const char* v) { return lib.set_option_string(ctx, n, v); }, name, value, "seçenek");
}

core::Result<void> set_property_string(const MpvLib& lib, mpv_handle* ctx, std::string_view name,
                                       std::string_view value) {
  return set_string(
      [&](const char* n, const char* v) { return lib.set_property_string(ctx, n, v); }, name, value, "özellik");
}

core::Result<void> set_property_double(const MpvLib& lib, mpv_handle* ctx, std::string_view name, double value) {
  const auto c_name = c_string(name);
  if (!c_name) return core::fail(core::AppError::invalid_input(fmt::format("Geçersiz mpv özellik adı: {}", name)));
  const int rc = lib.set_property(ctx, c_name->c_str(), MPV_FORMAT_DOUBLE, &value);
  if (rc < 0) {
    return core::fail(
        core::AppError::general(fmt::format("mpv double '{}' ayarlanamadı: {}", name, mpv_error_text(rc))));
  }
  return {};
}

core::Result<void> set_property_flag(const MpvLib& lib, mpv_handle* ctx, std::string_view name, bool value) {
  const auto c_name = c_string(name);
  if (!c_name) return core::fail(core::AppError::invalid_input(fmt::format("Geçersiz mpv özellik adı: {}", name)));
  // MPV_FORMAT_FLAG means an int behind the pointer. Passing the address of the bool would make
  // libmpv read past a smaller object.
  int flag = value ? 1 : 0;
  const int rc = lib.set_property(ctx, c_name->c_str(), MPV_FORMAT_FLAG, &flag);
  if (rc < 0) {
    return core::fail(
        core::AppError::general(fmt::format("mpv flag '{}' ayarlanamadı: {}", name, mpv_error_text(rc))));
  }
  return {};
}

core::Result<void> run_mpv_command(const MpvLib& lib, mpv_handle* ctx, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  // The extra place is for the closing null pointer. The other entries borrow from args, which
  // must stay unchanged until the command call returns.
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) {
    // One bad argument rejects the whole command before libmpv is called, so nothing runs with a
    // shortened argument.
    if (arg.find('\0') != std::string::npos) {
      return core::fail(core::AppError::invalid_input("mpv komut argümanı geçersiz"));
    }
    argv.push_back(arg.c_str());
  }
  argv.push_back(nullptr);
  const int rc = lib.command(ctx, argv.data());
  if (rc < 0) {
    // An empty list has no front() to read, so the error then carries an empty command name.
    const std::string_view first = args.empty() ? std::string_view() : std::string_view(args.front());
    return core::fail(
        core::AppError::general(fmt::format("mpv komutu '{}' başarısız: {}", first, mpv_error_text(rc))));
  }
  return {};
}

std::optional<std::string> get_property_string(const MpvLib& lib, mpv_handle* ctx, std::string_view name) {
  const auto c_name = c_string(name);
  if (!c_name) return std::nullopt;
  char* text = lib.get_property_string(ctx, c_name->c_str());
  if (text == nullptr) return std::nullopt;
  // The text is copied and made valid UTF-8 while libmpv's buffer still exists; the buffer goes
  // back through libmpv's own free, not the C++ runtime's.
  std::string out = core::unicode::to_valid_utf8(text);
  lib.free(text);
  return out;
}

// A text's position in the table is its negated code, so the order must hold without gaps. The
// returned view points at static text and outlives the call.
std::optional<std::string_view> mpv_error_reason(int code) {
  // libmpv's error codes (client.h), 0 down to -20; its own texts are English.
  static constexpr std::string_view kReasons[] = {
      "ayrıntı verilmedi",                         // 0 success: an error without a code
      "olay kuyruğu dolu",                         // -1 event queue full
      "bellek ayrılamadı",                         // -2 memory allocation failed
      "oynatıcı çekirdeği hazır değil",            // -3 core not initialized
      "geçersiz parametre",                        // -4 invalid parameter
      "seçenek bulunamadı",                        // -5 option not found
      "seçenek bu biçimde ayarlanamaz",            // -6 unsupported format for accessing option
      "seçenek ayarlanırken hata oluştu",          // -7 error setting option
      "özellik bulunamadı",                        // -8 property not found
      "özellik bu biçimde okunamaz",               // -9 unsupported format for accessing property
      "özellik şu an kullanılamıyor",              // -10 property unavailable
      "özelliğe erişilirken hata oluştu",          // -11 error accessing property
      "komut çalıştırılamadı",                     // -12 error running command
      "akış yüklenemedi",                          // -13 loading failed
      "ses çıkışı başlatılamadı",                  // -14 audio output initialization failed
      "görüntü çıkışı başlatılamadı",              // -15 video output initialization failed
      "oynatılacak ses ya da görüntü verisi yok",  // -16 no audio or video data played
      "akış biçimi tanınmadı",                     // -17 unrecognized file format
      "desteklenmiyor",                            // -18 not supported
      "işlem desteklenmiyor",                      // -19 operation not implemented
      "oynatıcıda bilinmeyen bir hata oluştu",     // -20 something happened
  };
  // With 21 entries the lowest accepted code is -20; -21 would index one past the end. The cast
  // comes before the minus because negating the unsigned size would wrap around.
  if (code > 0 || code < -static_cast<int>(std::size(kReasons) - 1)) return std::nullopt;
  // Code -13 reads index 13, "akış yüklenemedi".
  return kReasons[static_cast<std::size_t>(-code)];
}

std::string mpv_error_text(int code) {
  // For example, -5 gives "seçenek bulunamadı", while -21 has no entry and gives "mpv hata kodu
  // -21".
  if (const auto reason = mpv_error_reason(code)) return std::string(*reason);
  return fmt::format("mpv hata kodu {}", code);
}

std::string libmpv_error_text(const MpvLib& lib, int code) {
  const char* text = lib.error_string(code);
  if (text == nullptr) return fmt::format("mpv hata kodu {}", code);
  return core::unicode::to_valid_utf8(text);  // static in libmpv: not freed
}

std::optional<bool> read_flag(const MpvLib& lib, mpv_handle* ctx, const char* name) {
  int value = 0;
  if (lib.get_property(ctx, name, MPV_FORMAT_FLAG, &value) < 0) return std::nullopt;
  return value != 0;
}

std::optional<std::int64_t> read_int64(const MpvLib& lib, mpv_handle* ctx, const char* name) {
  std::int64_t value = 0;
  // The empty optional keeps a failed read apart from a property whose value really is 0.
  if (lib.get_property(ctx, name, MPV_FORMAT_INT64, &value) < 0) return std::nullopt;
  return value;
}

std::optional<double> read_double(const MpvLib& lib, mpv_handle* ctx, const char* name) {
  double value = 0.0;
  // NaN and infinities count as no value, so a caller can compare or calculate with the result
  // without testing it again.
  if (lib.get_property(ctx, name, MPV_FORMAT_DOUBLE, &value) < 0 || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace vantorel::services::mpv_player
