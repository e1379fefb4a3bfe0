#pragma once

// The one error type of the native side. Every operation that can fail returns
// std::expected<T, AppError>; a command's failure reaches the page as display_text().

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace vantorel::core {

// Error of the HTTP clients (request, connection, time-out, client construction).
struct NetworkFailure {
  std::string message;
};

// Error of the JSON reader or writer. `message` already carries the
// " at line L column C" suffix when the reader produced it.
struct JsonFailure {
  std::string message;
};

// An operating-system error. `message` is the system's text for `code` unless
// the raising code gave a more specific one.
struct IoFailure {
  std::error_code code;
  std::string message;
};

class AppError {
 public:
  enum class Kind {
    Network,
    Serialization,
    Io,
    WebSocket,
    ChannelNotFound,
    PlayerNotFound,
    InvalidInput,
    Audio,
    StreamUnavailable,
    General,
    // The updater refused or could not finish an update for a reason it knows
    // (a signature that does not verify, a package it cannot take, a folder it
    // cannot write): shown as that reason, never as an unknown system error.
    Update,
  };

  static AppError network(std::string message);
  static AppError serialization(std::string message);
  static AppError io(std::error_code code);
  static AppError io(std::error_code code, std::string message);
  static AppError from_errno(int err);
  static AppError websocket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
  static AppError channel_not_found(std::string text) { return {Kind::ChannelNotFound, std::move(text)}; }
  static AppError player_not_found(std::string text) { return {Kind::PlayerNotFound, std::move(text)}; }
  static AppError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
  static AppError audio(std::string text) { return {Kind::Audio, std::move(text)}; }
  static AppError stream_unavailable(std::string text) { return {Kind::StreamUnavailable, std::move(text)}; }
  static AppError general(std::string text) { return {Kind::General, std::move(text)}; }
  static AppError update(std::string text) { return {Kind::Update, std::move(text)}; }

  // Moved, never shared or copied: turn it into text to keep a copy.
  AppError(AppError&&) noexcept = default;
  AppError& operator=(AppError&&) noexcept = default;
  AppError(const AppError&) = delete;
  AppError& operator=(const AppError&) = delete;

  Kind kind() const { return kind_; }
  // The payload's own text: the message for text kinds, the wrapped error's message otherwise.
  const std::string& message() const;
  // Prefix of the kind followed by the payload's text; the only form users see.
  std::string display_text() const;
  // Kind name and the payload's debug form, e.g. ChannelNotFound("abc").
  std::string debug_text(bool pretty = false) const;
  // The wrapped platform error's text for Network, Serialization and Io; none for text kinds.
  std::optional<std::string> cause() const;
  // The wrapped operating-system error, for Io.
  std::optional<std::error_code> io_code() const;

  static std::string_view prefix(Kind kind);
  static std::string_view kind_name(Kind kind);

 private:
  AppError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}
  AppError(Kind kind, std::variant<std::string, NetworkFailure, JsonFailure, IoFailure> payload)
      : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::variant<std::string, NetworkFailure, JsonFailure, IoFailure> payload_;
};

template <class T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError error) { return std::unexpected<AppError>(std::move(error)); }

// JSON string literal of `text` with the usual escapes (used by debug texts).
std::string debug_quote(std::string_view text);

}  // namespace vantorel::core
