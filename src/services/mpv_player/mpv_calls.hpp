#pragma once

// The small functions through which a slot thread talks to its libmpv
// instance: texts become C strings, one entry point is called, and a negative
// result becomes an AppError with a fixed text. They keep no state and log
// nothing; only the thread that owns the instance calls them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "services/mpv_player/libmpv.hpp"

namespace vantorel::services::mpv_player {

core::Result<void> set_option_string(const MpvLib& lib, mpv_handle* ctx, std::string_view name, std::string_view value);
core::Result<void> set_property_string(const MpvLib& lib, mpv_handle* ctx, std::string_view name,
                                       std::string_view value);
core::Result<void> set_property_double(const MpvLib& lib, mpv_handle* ctx, std::string_view name, double value);
core::Result<void> set_property_flag(const MpvLib& lib, mpv_handle* ctx, std::string_view name, bool value);
// The command name and its arguments, passed as one NULL-terminated vector.
core::Result<void> run_mpv_command(const MpvLib& lib, mpv_handle* ctx, const std::vector<std::string>& args);
// None when libmpv gives no string or the name cannot be converted.
std::optional<std::string> get_property_string(const MpvLib& lib, mpv_handle* ctx, std::string_view name);
// What a libmpv error code means, in the words the user reads: one Turkish
// text per code libmpv defines (0 to -20), none for any other code.
std::optional<std::string_view> mpv_error_reason(int code);
// The user's text for the code: its reason, or "mpv hata kodu {code}".
std::string mpv_error_text(int code);
// libmpv's own (English) text for the code, or "mpv hata kodu {code}": for the log.
std::string libmpv_error_text(const MpvLib& lib, int code);

// Typed reads: present only when libmpv succeeds (and, for doubles, the value is finite).
std::optional<bool> read_flag(const MpvLib& lib, mpv_handle* ctx, const char* name);
std::optional<std::int64_t> read_int64(const MpvLib& lib, mpv_handle* ctx, const char* name);
std::optional<double> read_double(const MpvLib& lib, mpv_handle* ctx, const char* name);

}  // namespace vantorel::services::mpv_player
