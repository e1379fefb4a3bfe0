#pragma once

// Minisign signatures, checked with libsodium: the public key the program
// trusts, a signature file, and the check of a file against both. Two kinds of
// signature are read: "Ed" (Ed25519 over the file's bytes) and "ED" (Ed25519
// over the file's BLAKE2b-512 digest). Either way the trusted comment must
// carry a valid global signature as well, so that it cannot be swapped.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vantorel::services::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A public key as the build setting holds it (base64 of the key file), as the
// key file's text, or as its bare key line.
core::Result<MinisignPublicKey> parse_public_key(std::string_view text);

// A signature as a release manifest carries it (base64 of the signature
// file), or as the signature file's text.
core::Result<MinisignSignature> parse_signature(std::string_view text);

// Whether `signature` was made by `key` over `message`, trusted comment included.
core::Result<void> verify_bytes(const MinisignPublicKey& key, const MinisignSignature& signature,
                                std::string_view message);

// The same for the file at `path`, read once.
core::Result<void> verify_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                               const std::filesystem::path& path);

}  // namespace vantorel::services::updater
