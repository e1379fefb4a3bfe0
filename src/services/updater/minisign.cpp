/*
 * Reads minisign keys and signatures from text and checks data against them with libsodium. Both
 * parsers first bring their input to plain file text, then decode its base64 lines into fixed-size
 * fields, checking each length before copying. The verify functions share one order: library ready
 * and key ids equal, then the signature over the data, then the global signature over the trusted
 * comment. Success is returned only when all of these pass.
 */
#include "services/updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

namespace vantorel::services::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Both lines start with a 2-byte algorithm mark and an 8-byte key id; a 32-byte key or a 64-byte
// signature follows, giving 42 and 74 bytes.
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;

core::AppError bad_key() { return core::AppError::update("Güncelleme açık anahtarı geçersiz"); }
core::AppError bad_signature() { return core::AppError::update("Güncelleme imzası okunamadı"); }

bool sodium_ready() {
  // sodium_init() returns 1 when the library was already set up, so only a negative result is a
  // failure. The static runs it once, even with several threads.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Room for every full group of four characters and one partial group: a 56-character key line
  // gets 45 bytes and uses 42.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success. Comparing `end` with the end of the text is what refuses trailing garbage.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The returned views point into `text`, which must outlive them. A final newline adds no empty
// line: "a\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The text of a file given either as itself or as base64 of itself.
std::string file_text(std::string_view given) {
  const std::string_view trimmed = trim_line(given);
  if (trimmed.starts_with(kUntrusted) || trimmed.find('\n') != std::string_view::npos) return std::string(given);
  // A bare key line is valid base64 as well, so decoding alone proves nothing. The decoded form is
  // used only when it starts like a minisign file; otherwise the input is handed back unchanged.
  if (auto decoded = base64_decode(trimmed)) {
    std::string text(decoded->begin(), decoded->end());
    if (text.starts_with(kUntrusted)) return text;
  }
  return std::string(given);
}

core::Result<void> check_global(const MinisignPublicKey& key, const MinisignSignature& signature) {
  // The global signature covers the 64 raw signature bytes followed directly by the comment text,
  // in this order.
  std::vector<std::uint8_t> signed_part(signature.signature.begin(), signature.signature.end());
  signed_part.insert(signed_part.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_part.data(), signed_part.size(),
                                  key.key.data()) != 0) {
    return core::fail(core::AppError::update("Güncelleme imzasının güvenilir açıklaması doğrulanamadı"));
  }
  return {};
}

core::Result<void> check_key(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (!sodium_ready()) return core::fail(core::AppError::general("İmza doğrulayıcı başlatılamadı"));
  // The id only allows a clearer error for a wrong key; the proof comes from the signature checks
  // that follow.
  if (key.key_id != signature.key_id) {
    return core::fail(core::AppError::update("Güncelleme paketi tanınmayan bir anahtarla imzalanmış"));
  }
  return {};
}

core::AppError mismatch() { return core::AppError::update("Güncelleme paketinin imzası doğrulanamadı"); }

}  // namespace

core::Result<MinisignPublicKey> parse_public_key(std::string_view text) {
  const std::string whole = file_text(text);
  std::optional<std::string_view> key_line;
  for (std::string_view line : lines_of(whole)) {
    line = trim_line(line);
    if (line.empty() || line.starts_with(kUntrusted)) continue;
    // A second line that is neither blank nor a comment makes the key ambiguous, so the text is
    // refused.
    if (key_line) return core::fail(bad_key());
    key_line = line;
  }
  if (!key_line) return core::fail(bad_key());
  auto bytes = base64_decode(*key_line);
  if (!bytes || bytes->size() != kKeyLineBytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return core::fail(bad_key());
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

core::Result<MinisignSignature> parse_signature(std::string_view text) {
  const std::string whole = file_text(text);
  std::vector<std::string_view> lines;
  for (std::string_view line : lines_of(whole)) {
    // Only the line ends are trimmed: the trusted comment is signed as written.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim_line(line).empty()) lines.push_back(line);
  }
  // The order is fixed: untrusted comment, signature, trusted comment, global signature. Blank
  // lines have already been dropped and do not count.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return core::fail(bad_signature());
  }
  auto main_line = base64_decode(trim_line(lines[1]));
  auto global = base64_decode(trim_line(lines[3]));
  if (!main_line || main_line->size() != kSignatureLineBytes || !global || global->size() != 64) {
    return core::fail(bad_signature());
  }
  MinisignSignature signature;
  const std::string_view algorithm(reinterpret_cast<const char*>(main_line->data()), 2);
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return core::fail(bad_signature());
  }
  std::memcpy(signature.key_id.data(), main_line->data() + 2, 8);
  std::memcpy(signature.signature.data(), main_line->data() + 10, 64);
  // The prefix includes one space, so only that space is cut; further spaces belong to the signed
  // text.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

core::Result<void> verify_bytes(const MinisignPublicKey& key, const MinisignSignature& signature,
                                std::string_view message) {
  if (auto ok = check_key(key, signature); !ok) return ok;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  int result = 0;
  if (signature.prehashed) {
    // The unkeyed 64-byte digest is what an "ED" signature signs, so it takes the message's place
    // in the Ed25519 check.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data, message.size(), nullptr, 0);
    result = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    result = crypto_sign_verify_detached(signature.signature.data(), data, message.size(), key.key.data());
  }
  if (result != 0) return core::fail(mismatch());
  return check_global(key, signature);
}

core::Result<void> verify_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                               const std::filesystem::path& path) {
  if (auto ok = check_key(key, signature); !ok) return ok;
  // O_NOFOLLOW makes the open fail when the last part of the path is a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return core::fail(core::AppError::from_errno(errno));
  std::string whole;  // only for the signature over the bytes themselves
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // Hashing in 64 KiB pieces keeps memory use level for "ED" whatever the file's size. An "Ed"
  // check needs the whole message at once, so there the pieces are collected.
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may change errno, so the read error is saved before it.
      const int err = errno;
      ::close(fd);
      return core::fail(core::AppError::from_errno(err));
    }
    if (n == 0) break;
    if (signature.prehashed) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<std::size_t>(n));
    } else {
      whole.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!signature.prehashed) return verify_bytes(key, signature, whole);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  // The digest comes from the very bytes read above; the file is not opened a second time.
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
    return core::fail(mismatch());
  }
  return check_global(key, signature);
}

}  // namespace vantorel::services::updater
