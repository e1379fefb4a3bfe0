/*
 * Pins the texts an AppError gives to users and to logs. Each factory sets a kind and a message,
 * and display_text() joins the fixed Turkish prefix of that kind to the message without changing
 * it. An error built from a std::error_code also keeps the code and reports its text as the cause,
 * and debug_text() gives a quoted form. The expected strings are literals, so changing a prefix
 * means changing it here too.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace error_test {

using vantorel::core::AppError;

TEST(AppError, DisplayTextIsPrefixThenMessage) {
  struct Case {
    AppError error;
    const char* expected;
  };
  // An empty message keeps the whole prefix, colon and trailing space included, as the
  // channel_not_found("") row shows.
  Case cases[] = {
      {AppError::invalid_input("Mesaj boş olamaz"), "Geçersiz işlem veya parametre: Mesaj boş olamaz"},
      {AppError::channel_not_found(""), "Kanal bulunamadı: "},
      {AppError::network("timed out"), "Ağ hatası: timed out"},
      {AppError::serialization("expected value at line 1 column 1"),
       "JSON serileştirme hatası: expected value at line 1 column 1"},
      {AppError::websocket("x"), "WebSocket hatası: x"},
      {AppError::player_not_found("main"), "Oynatıcı bulunamadı: main"},
      {AppError::audio("a"), "Ses çalma hatası: a"},
      {AppError::stream_unavailable("s"), "Yayın akışına erişilemedi: s"},
      {AppError::general("g"), "Bilinmeyen sistem hatası: g"},
      {AppError::update("Güncelleme paketi tanınmayan bir anahtarla imzalanmış"),
       "Güncelleme kurulamadı: Güncelleme paketi tanınmayan bir anahtarla imzalanmış"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display_text(), c.expected);
}

TEST(AppError, PrefixBytesAreExactUtf8) {
  // "Dosya G/Ç hatası: " with Ç = C3 87 and dotless ı = C4 B1.
  EXPECT_EQ(AppError::prefix(AppError::Kind::Io),
            "\x44\x6f\x73\x79\x61\x20\x47\x2f\xc3\x87\x20\x68\x61\x74\x61\x73\xc4\xb1\x3a\x20");
  // A hex escape takes in every hex digit after it; here a space and a colon end them.
  EXPECT_EQ(AppError::prefix(AppError::Kind::Network), "A\xc4\x9f hatas\xc4\xb1: ");
}

TEST(AppError, IoWrapsTheSystemMessageAndReportsItAsCause) {
  const std::error_code code(ENOENT, std::generic_category());
  auto error = AppError::io(code);
  // The expected text uses code.message(), because the wording for ENOENT belongs to the platform.
  EXPECT_EQ(error.display_text(), "Dosya G/Ç hatası: " + code.message());
  ASSERT_TRUE(error.cause().has_value());
  EXPECT_EQ(*error.cause(), code.message());
  EXPECT_EQ(error.io_code(), code);
  EXPECT_FALSE(AppError::general("x").cause().has_value());
}

TEST(AppError, DebugText) {
  EXPECT_EQ(AppError::channel_not_found("abc").debug_text(), "ChannelNotFound(\"abc\")");
  // Passing true puts the argument on its own line, indented by four spaces and followed by a
  // comma.
  EXPECT_EQ(AppError::channel_not_found("abc").debug_text(true), "ChannelNotFound(\n    \"abc\",\n)");
}

}  // namespace error_test
