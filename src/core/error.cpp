/*
 * Pairs an error kind with a payload, either a plain string or a struct with a message, and
 * renders the pair as text. display_text() puts the kind's Turkish prefix before the message,
 * while debug_text() writes the kind's name around a quoted payload. cause() and io_code() go by
 * the payload's type and not by the kind.
 */
#include "core/error.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace vantorel::core {

AppError AppError::network(std::string message) {
  return AppError(Kind::Network, NetworkFailure{std::move(message)});
}

AppError AppError::serialization(std::string message) {
  return AppError(Kind::Serialization, JsonFailure{std::move(message)});
}

AppError AppError::io(std::error_code code) {
  // The system's text is stored next to the code because message() returns a reference and needs a
  // string that lives in the payload.
  std::string text = code.message();
  return AppError(Kind::Io, IoFailure{code, std::move(text)});
}

AppError AppError::io(std::error_code code, std::string message) {
  return AppError(Kind::Io, IoFailure{code, std::move(message)});
}

AppError AppError::from_errno(int err) { return io(std::error_code(err, std::generic_category())); }

const std::string& AppError::message() const {
  // The reference points into this error's payload, so it must not outlive the error. The explicit
  // return type keeps the lambda from returning a copy, which would leave the reference dangling.
  return std::visit(
      [](const auto& p) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::string>) {
          return p;
        } else {
          return p.message;
        }
      },
      payload_);
}

std::string_view AppError::prefix(Kind kind) {
  switch (kind) {
    case Kind::Network: return "Ağ hatası: ";
    case Kind::Serialization: return "JSON serileştirme hatası: ";
    case Kind::Io: return "Dosya G/Ç hatası: ";
    case Kind::WebSocket: return "WebSocket hatası: ";
    case Kind::ChannelNotFound: return "Kanal bulunamadı: ";
    case Kind::PlayerNotFound: return "Oynatıcı bulunamadı: ";
    case Kind::InvalidInput: return "Geçersiz işlem veya parametre: ";
    case Kind::Audio: return "Ses çalma hatası: ";
    case Kind::StreamUnavailable: return "Yayın akışına erişilemedi: ";
    case Kind::General: return "Bilinmeyen sistem hatası: ";
    case Kind::Update: return "Güncelleme kurulamadı: ";
  }
  return "";
}

std::string_view AppError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Network: return "Network";
    case Kind::Serialization: return "Serialization";
    case Kind::Io: return "Io";
    case Kind::WebSocket: return "WebSocket";
    case Kind::ChannelNotFound: return "ChannelNotFound";
    case Kind::PlayerNotFound: return "PlayerNotFound";
    case Kind::InvalidInput: return "InvalidInput";
    case Kind::Audio: return "Audio";
    case Kind::StreamUnavailable: return "StreamUnavailable";
    case Kind::General: return "General";
    case Kind::Update: return "Update";
  }
  return "";
}

std::string AppError::display_text() const {
  std::string out(prefix(kind_));
  out += message();
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned matters here: with a signed char, the bytes of non-ASCII UTF-8 text would be
  // negative, pass the c < 0x20 test and be escaped instead of copied.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string AppError::debug_text(bool pretty) const {
  std::string inner = std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::string>) {
          return debug_quote(p);
        } else if constexpr (std::is_same_v<P, IoFailure>) {
          return fmt::format("Os {{ code: {}, message: {} }}", p.code.value(), debug_quote(p.message));
        } else {
          return fmt::format("Error({})", debug_quote(p.message));
        }
      },
      payload_);
  // Only the outer parentheses are spread over lines; the payload stays on one. Without pretty,
  // from_errno(2) gives Io(Os { code: 2, message: "No such file or directory" }).
  if (pretty) return fmt::format("{}(\n    {},\n)", kind_name(kind_), inner);
  return fmt::format("{}({})", kind_name(kind_), inner);
}

std::optional<std::string> AppError::cause() const {
  // A plain string is the whole error, with nothing beneath it; the struct payloads report their
  // message as the cause.
  if (std::holds_alternative<std::string>(payload_)) return std::nullopt;
  return message();
}

std::optional<std::error_code> AppError::io_code() const {
  if (const auto* io = std::get_if<IoFailure>(&payload_)) return io->code;
  return std::nullopt;
}

}  // namespace vantorel::core
