/*
 * Compares the program's built-in identity, window settings, permissions, update settings and
 * embedded page files with literal expectations and with the repository's files on disk. The tests
 * share no mutable state and need no order; they meet only in two constant paths and a few byte
 * helpers. Data flows from the app's accessors on one side and from VERSION, the ui package files
 * and ui/dist on the other, and the two are compared byte for byte. The page must therefore have
 * been built before the program, and ui/dist must still hold that same build when the tests run.
 */
#include "app/manifest.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "core/version.hpp"

namespace manifest_test {

namespace app = vantorel::app;

namespace {

// Three parent steps lead from this source file through tests/unit and tests to the repository
// root, so moving the file to another depth breaks each test that reads from disk. The path is the
// one the compiler was given: if that was relative, the tests depend on the working directory.
const std::filesystem::path kRepository = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
const std::filesystem::path kPageDist = kRepository / "ui" / "dist";

// A file that can't be opened gives an empty string and no error, so a missing build shows up as a
// mismatch with the embedded bytes or as a JSON parse exception.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Strict decoding with the standard alphabet: no character is skipped, so a line break inside the
// text counts as invalid. Failure gives a readable marker in place of an exception, which makes
// the caller's comparison fail and shows why.
std::string decode_base64(std::string_view text) {
  // Four characters decode to at most three bytes, so a buffer as long as the text is always large
  // enough.
  std::string out(text.size(), '\0');
  std::size_t size = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium reports success even when it stopped before the
  // end of the text. Comparing that pointer with the end is what turns trailing characters into a
  // failure.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return "<invalid base64>";
  }
  // Cuts off the unused tail of the buffer; 56 characters without padding, for example, leave 42
  // bytes.
  out.resize(size);
  return out;
}

// Builds a hash source as a Content-Security-Policy writes it, with the single quotes as part of
// the value. Leaving them out would make it differ from page_script_hash().
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The length macro counts the terminating NUL: 32 digest bytes become 44 characters, so the
  // array has 45. The NUL is what lets the array be appended as a C string below.
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + base64 + "'";
}

// Reads four bytes with the most significant first, as PNG stores numbers: 00 00 02 00 gives 512.
// A read past the end throws from at(), so a truncated image fails the test. The cast to unsigned
// char keeps bytes from 0x80 up from being sign-extended over the higher bits.
std::uint32_t be32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

// The counterpart for ICO fields, least significant byte first. The loop visits offsets 3, 2, 1,
// 0, so 00 00 01 00 gives 0x00010000.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

// Compares the full eight-byte PNG signature. It contains no NUL byte, so passing it as a C string
// loses nothing.
bool is_png(const std::string& bytes) { return bytes.starts_with("\x89PNG\r\n\x1a\n"); }

}  // namespace

TEST(Manifest, ProductAndWindow) {
  EXPECT_EQ(app::kDisplayName, "Vantorel");
  EXPECT_EQ(app::kIdentifier, "com.vantorel.desktop");
  EXPECT_EQ(app::kPackageName, "vantorel");
  // The size is in bytes, so a character outside ASCII would count more than once. Any rewording
  // of the description has to update this number too.
  EXPECT_EQ(app::kDescription.size(), 82u);
  EXPECT_TRUE(app::kDescription.starts_with("Vantorel - "));
  EXPECT_NE(app::kDescription.find("kick.com"), std::string_view::npos);

  const auto& w = app::main_window_definition();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vantorel");
  EXPECT_EQ(w.width, 1340);
  EXPECT_EQ(w.height, 820);
  EXPECT_EQ(w.min_width, 820);
  EXPECT_EQ(w.min_height, 560);
  // The flags are joined into one expectation each for true and false, so a failure says that one
  // of them is wrong but not which.
  EXPECT_TRUE(w.centered && w.transparent && w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.visible && w.focus && w.focusable && w.shadow);
  EXPECT_FALSE(w.decorations || w.fullscreen || w.maximized || w.always_on_top || w.always_on_bottom ||
               w.skip_taskbar || w.content_protected || w.incognito || w.zoom_hotkeys_enabled);
}

// The version is written once, in the repository's VERSION file: the program
// and the page it serves (a build of ui/ kept from before a change of the
// file would show another) both carry that one, and the page's package
// description names no other.
TEST(Manifest, ProgramAndServedPageCarryTheVersionOfTheVersionFile) {
  const std::string file = read_bytes(kRepository / "VERSION");
  // The file has to end with a newline; without one the comparison below would still work, since
  // find would return npos and substr would take the whole text.
  ASSERT_TRUE(file.ends_with('\n')) << file;
  const std::string version = file.substr(0, file.find('\n'));
  // Three dot-separated numbers without leading zeros or a suffix: 1.10.0 passes, while 01.2.3 and
  // 1.2.3-beta don't. It is an assertion because the version becomes part of a pattern further
  // down.
  ASSERT_TRUE(std::regex_match(version, std::regex(R"((0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))")))
      << version;

  // The constant and the build macro are checked separately, since either could be left at an
  // older value by a partial rebuild.
  EXPECT_EQ(app::kVersion, version);
  EXPECT_EQ(std::string_view(VANTOREL_VERSION), version);

  // The page's script holds the version as one string literal.
  const auto script = app::find_asset(app::page_script_path());
  ASSERT_TRUE(script.has_value());
  // Escapes the dots, so that 1.2.3 becomes 1\.2\.3 and can't match a text such as 1x2x3.
  const std::string dots = std::regex_replace(version, std::regex("\\."), "\\.");
  // The back reference demands the same quote character on both sides, so the version has to be a
  // whole literal. With version 1.2.3, neither "11.2.3" nor "v1.2.3" is accepted.
  EXPECT_TRUE(std::regex_search(script->body, std::regex("([\"'`])" + dots + "\\1")))
      << "the served page was built for another version than " << version;

  // npm needs no version for the page's private package; where one is written
  // it is this one.
  struct Place {
    const char* file;
    const char* pointer;
  };
  // In the last pointer the empty part between the two slashes is a key of its own: npm's lock
  // file lists the root package under the empty name.
  for (const Place& p : {Place{"package.json", "/version"}, Place{"package-lock.json", "/version"},
                         Place{"package-lock.json", "/packages//version"}}) {
    const auto package = nlohmann::json::parse(read_bytes(kRepository / "ui" / p.file));
    const nlohmann::json::json_pointer at(p.pointer);
    // An absent version is accepted. The test only rejects one that differs, so removing the field
    // from a package file is allowed.
    if (package.contains(at)) {
      EXPECT_EQ(package[at], version) << p.file << " " << p.pointer;
    }
  }
}

// Compares the complete text, so the order, the spacing and the missing semicolon at the end all
// count. The second expectation shows that the hash is added at the end of script-src and that the
// other directives stay as they were.
TEST(Manifest, ContentSecurityPolicyHasEightDirectivesInOrder) {
  EXPECT_EQ(app::base_content_security_policy(),
            "default-src 'self' vantorel://app; "
            "script-src 'self' 'unsafe-inline' 'unsafe-eval' blob:; "
            "worker-src 'self' blob:; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: https: http:; "
            "media-src 'self' data: blob: https: http:; "
            "frame-src 'self' https://player.kick.com https://kick.com; "
            "connect-src 'self' vantorel://app https: http: wss:;");
  EXPECT_EQ(app::build_content_security_policy("'sha256-AAAA'"),
            "default-src 'self' vantorel://app; "
            "script-src 'self' 'unsafe-inline' 'unsafe-eval' blob: 'sha256-AAAA'; "
            "worker-src 'self' blob:; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: https: http:; "
            "media-src 'self' data: blob: https: http:; "
            "frame-src 'self' https://player.kick.com https://kick.com; "
            "connect-src 'self' vantorel://app https: http: wss:;");
}

TEST(Manifest, OnlyTheDocumentPolicyCarriesTheScriptHash) {
  const std::string hash(app::page_script_hash());
  // A 32-byte digest in base64 is 43 characters and one padding sign, which is the shape the
  // pattern demands.
  EXPECT_TRUE(std::regex_match(hash, std::regex("'sha256-[A-Za-z0-9+/]{43}='"))) << hash;
  EXPECT_EQ(app::content_security_policy(), app::build_content_security_policy(hash));
  EXPECT_EQ(app::content_security_policy_for("/index.html"), app::content_security_policy());
  for (const auto path : app::asset_paths()) {
    // The document is the one path left out of the loop. The script and the stylesheet are in it
    // too, and they get the base policy without a hash.
    if (path == "/index.html") continue;
    EXPECT_EQ(app::content_security_policy_for(path), app::base_content_security_policy()) << path;
    EXPECT_EQ(app::content_security_policy_for(path).find("sha256"), std::string::npos) << path;
  }
}

TEST(Manifest, ScriptHashIsTheDigestOfTheServedScript) {
  const auto script = app::find_asset(app::page_script_path());
  ASSERT_TRUE(script.has_value());
  // The digest is taken over the body as it is served, so a change of even one byte in the script
  // without a new hash fails here.
  EXPECT_EQ(app::page_script_hash(), sha256_source(script->body));
  // The leading slash is removed before joining, because appending an absolute path to a
  // std::filesystem path replaces the left side and would read from the root of the file system.
  EXPECT_EQ(script->body, read_bytes(kPageDist / std::string(app::page_script_path()).substr(1)));
}

// Checks permissions in two ways: hand-written cases fix the intended answers, and a walk over the
// table then confirms that the lookup agrees with its rows. A newly granted operation passes the
// second part by itself, so cases that must stay refused belong in the list.
TEST(Manifest, CapabilitiesByWindowLabel) {
  struct Case {
    const char* label;
    const char* module;
    const char* operation;
    bool allowed;
  };
  const Case cases[] = {
      // The main window may use every operation of the table.
      {"main", "window", "startDragging", true},
      {"main", "window", "isMaximized", true},
      {"main", "window", "isFullscreen", true},
      {"main", "window", "setFullscreen", true},
      {"main", "dialog", "message", true},
      {"main", "notification", "notify", true},
      {"main", "process", "restart", true},
      {"main", "shell", "open", true},
      {"main", "updater", "downloadAndInstall", true},
      {"main", "resources", "close", true},
      {"main", "clipboard", "writeText", true},
      {"main", "clipboard", "readText", false},
      {"main", "window", "setAlwaysOnTop", false},  // not in any set
      {"main", "fs", "readFile", false},
      {"main", "shell", "execute", false},
      // The sign-in window: queries, events, images, menus, paths, tray, web views.
      {"kick-auth", "app", "version", true},
      {"kick-auth", "event", "listen", true},
      {"kick-auth", "image", "fromBytes", true},
      {"kick-auth", "menu", "popup", true},
      {"kick-auth", "path", "join", true},
      {"kick-auth", "resources", "close", true},
      {"kick-auth", "tray", "setTooltip", true},
      {"kick-auth", "webview", "webviewSize", true},
      {"kick-auth", "window", "isMaximized", true},
      {"kick-auth", "window", "innerSize", true},
      {"kick-auth", "window", "internalToggleMaximize", true},
      // ... but no window control, dialog, notification, link, process or update.
      {"kick-auth", "window", "close", false},
      {"kick-auth", "window", "hide", false},
      {"kick-auth", "window", "show", false},
      {"kick-auth", "window", "setFocus", false},
      {"kick-auth", "window", "minimize", false},
      {"kick-auth", "window", "maximize", false},
      {"kick-auth", "window", "toggleMaximize", false},
      {"kick-auth", "window", "setFullscreen", false},
      {"kick-auth", "window", "startDragging", false},
      {"kick-auth", "dialog", "message", false},
      {"kick-auth", "notification", "notify", false},
      {"kick-auth", "shell", "open", false},
      {"kick-auth", "process", "exit", false},
      {"kick-auth", "process", "restart", false},
      {"kick-auth", "updater", "check", false},
      {"kick-auth", "clipboard", "writeText", false},
      // The channel window and unknown labels may call nothing.
      {"kick-follow", "event", "listen", false},
      {"kick-follow", "app", "version", false},
      {"kick-follow", "window", "isMaximized", false},
      {"", "event", "listen", false},
      {"Main", "event", "listen", false},
  };
  // Labels are compared exactly, as the last cases show: neither the empty label nor "Main" gets
  // what "main" has.
  for (const auto& c : cases) {
    EXPECT_EQ(app::window_may_call(c.label, c.module, c.operation), c.allowed)
        << c.label << " " << c.module << "." << c.operation;
  }
  // Nothing the main window is granted is open to the channel window.
  for (const auto& row : app::capability_table()) {
    for (const auto op : row.operations) {
      EXPECT_TRUE(app::window_may_call("main", row.module, op)) << row.module << "." << op;
      EXPECT_FALSE(app::window_may_call("kick-follow", row.module, op)) << row.module << "." << op;
      // For the sign-in window the answer has to equal the row's own flag, so operations of one
      // module with different answers need separate rows, as window.isMaximized and window.close
      // do.
      EXPECT_EQ(app::window_may_call("kick-auth", row.module, op), row.kick_auth) << row.module << "." << op;
    }
  }
}

TEST(Manifest, UpdaterConfig) {
  // dump() without an indent writes one line without spaces, which allows a comparison of the
  // whole text. The key can be inserted as it is because base64 has no character that JSON
  // escapes.
  EXPECT_EQ(app::updater_config().dump(),
            std::string(R"({"endpoints":["https://updates.vantorel.app/updates/vantorel/latest.json"],"pubkey":")") +
                std::string(app::kUpdaterPubkey) + "\"}");
  EXPECT_TRUE(app::kUpdateEndpoint.starts_with("https://"));
  EXPECT_TRUE(app::kUpdateEndpoint.ends_with("/updates/vantorel/latest.json"));
}

TEST(Manifest, PubkeyIsAMinisignPublicKeyFile) {
  // The numbers fit together: a 39-byte prefix, 16 id digits, a newline and a 57-byte key line
  // make 113 bytes, which base64 turns into 152 characters.
  ASSERT_EQ(app::kUpdaterPubkey.size(), 152u);
  const std::string file = decode_base64(app::kUpdaterPubkey);
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_TRUE(file.starts_with(prefix)) << file;
  const auto first_end = file.find('\n');
  ASSERT_EQ(first_end, prefix.size() + 16);
  const std::string comment_id = file.substr(prefix.size(), 16);
  EXPECT_TRUE(std::regex_match(comment_id, std::regex("[0-9A-F]{16}"))) << comment_id;

  const std::string key_line = file.substr(first_end + 1);
  ASSERT_EQ(key_line.size(), 57u);
  ASSERT_EQ(key_line.back(), '\n');
  const std::string key = decode_base64(key_line.substr(0, 56));
  // The 56 characters decode to a two-byte algorithm mark, an eight-byte key id and a 32-byte
  // Ed25519 public key.
  ASSERT_EQ(key.size(), 2u + 8u + 32u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // minisign prints the key id as a little-endian 64-bit number in hex.
  std::string id_hex;
  // Walks the id from its last byte at index 9 back to index 2. Stored bytes 01 02 03 04 05 06 07
  // 08 are thus printed as 0807060504030201, in capitals like the comment line.
  for (int i = 9; i >= 2; --i) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(key[static_cast<std::size_t>(i)]);
    id_hex += kHex[byte >> 4];
    id_hex += kHex[byte & 0xF];
  }
  EXPECT_EQ(id_hex, comment_id);
}

TEST(Manifest, ServedDocumentIsTheBuiltPage) {
  const auto doc = app::find_asset("/index.html");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->mime, "text/html");
  EXPECT_EQ(doc->body, read_bytes(kPageDist / "index.html"));

  // The elements in the document's order, the script before the stylesheet; the
  // root holds the window's frame (title bar with the version, sidebar) that the
  // window shows until the script's first render replaces it.
  const std::string script(app::page_script_path());
  const std::vector<std::string> in_order = {
      "<!doctype html>",
      R"(<html lang="tr" class="dark h-full select-none">)",
      R"(<meta charset="UTF-8" />)",
      R"(<link rel="icon" type="image/png" href="/favicon.png" />)",
      R"(<meta name="viewport" content="width=device-width, initial-scale=1.0" />)",
      "<title>Vantorel</title>",
      "<style>",
      "</style>",
      R"(<script type="module" crossorigin src=")" + script + R"("></script>)",
      R"(<link rel="stylesheet" crossorigin href="/assets/index-)",
      R"(<body class="h-full text-kick-text font-sans antialiased overflow-hidden">)",
      R"(<div id="root" class="h-full w-full">)",
      R"(data-static="title-bar")",
      R"(src="data:image/png;base64,)",
      R"(decoding="sync")",
      ">v" + std::string(app::kVersion) + "<",
      R"(data-static="sidebar")",
      "</body>",
  };
  // Each search starts behind the previous match, so the list fixes the order and a part can't be
  // satisfied by text that was already passed. Other markup may lie between the parts.
  std::size_t at = 0;
  for (const auto& part : in_order) {
    const auto found = doc->body.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
    at = found + part.size();
  }
}

// The static frame's logo is in the document itself, and it is the logo file:
// the page's first frames show it without a request to the native side.
TEST(Manifest, TheStaticFramesLogoIsTheLogoFileInTheDocument) {
  const auto doc = app::find_asset("/index.html");
  const auto logo = app::find_asset("/logo.png");
  ASSERT_TRUE(doc.has_value() && logo.has_value());
  const std::string marker = R"(data-static="logo" src="data:image/png;base64,)";
  const auto at = doc->body.find(marker);
  ASSERT_NE(at, std::string::npos);
  // The image text runs from behind the marker to the next double quote, which can't occur in
  // base64 and so has to be the end of the attribute.
  const auto from = at + marker.size();
  const auto end = doc->body.find('"', from);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(decode_base64(std::string_view(doc->body).substr(from, end - from)), logo->body);
}

TEST(Manifest, AssetTableHoldsTheSixPageFiles) {
  const auto paths = app::asset_paths();
  // Checks the order of the real paths, before the names are rewritten for the comparison below.
  EXPECT_TRUE(std::ranges::is_sorted(paths));
  std::vector<std::string> shapes;
  for (const auto path : paths) {
    std::string shape(path);
    // Replaces the eight-character build hash with a sign, so the test survives a new build:
    // /assets/index-Ab3_x-9Z.js becomes /assets/index-#.js. A path of another form stays as it is
    // and then shows up in the comparison.
    shape = std::regex_replace(shape, std::regex("^/assets/index-[A-Za-z0-9_-]{8}\\.(js|css)$"), "/assets/index-#.$1");
    shapes.push_back(shape);
  }
  // Sorting again is needed because the hashes decided the earlier order: a script whose hash
  // begins with B came before a stylesheet whose hash begins with C.
  std::ranges::sort(shapes);
  EXPECT_EQ(shapes, (std::vector<std::string>{"/assets/index-#.css", "/assets/index-#.js", "/favicon.ico",
                                              "/favicon.png", "/index.html", "/logo.png"}));
  EXPECT_TRUE(app::page_script_path().starts_with("/assets/index-"));

  struct Type {
    std::string_view suffix;
    std::string_view mime;
  };
  const Type types[] = {{".js", "text/javascript"}, {".css", "text/css"},   {".html", "text/html"},
                        {".png", "image/png"},      {".ico", "image/x-icon"}};
  for (const auto path : paths) {
    const auto asset = app::find_asset(path);
    ASSERT_TRUE(asset.has_value()) << path;
    EXPECT_EQ(asset->body, read_bytes(kPageDist / std::string(path).substr(1))) << path;
    for (const auto& t : types) {
      // A path with none of these suffixes would get no check of its type here, so a new kind of
      // file needs a row in the table above.
      if (path.ends_with(t.suffix)) {
        EXPECT_EQ(asset->mime, t.mime) << path;
      }
    }
  }
}

TEST(Manifest, UnknownPathsAreNotServed) {
  const std::string script(app::page_script_path());
  // Lookup is by the exact path: no query is cut off, no dots are resolved, case counts and the
  // leading slash is required. The last entry is given its length, 13, because /favicon.png has 12
  // characters and the NUL behind it must be part of the path.
  for (const std::string& path : {std::string(), std::string("/"), std::string("index.html"),
                                 std::string("/index.html?x=1"), std::string("/INDEX.HTML"),
                                 std::string("/./index.html"), std::string("/../index.html"),
                                 std::string("/index.html/"), std::string("/assets/index.js"),
                                 std::string("/assets/index.css"), script.substr(1), script + ".map",
                                 std::string("/favicon.png\0", 13)}) {
    EXPECT_FALSE(app::find_asset(path).has_value()) << path;
  }
}

TEST(Manifest, IconsHaveTheSizesThePageLinks) {
  const auto favicon = app::find_asset("/favicon.png");
  ASSERT_TRUE(favicon.has_value() && is_png(favicon->body));
  // In a PNG the signature takes bytes 0 to 7 and the first chunk's length and type take 8 to 15,
  // so the width lies at 16 and the height at 20.
  EXPECT_EQ(be32(favicon->body, 16), 32u);
  EXPECT_EQ(be32(favicon->body, 20), 32u);

  const auto logo = app::find_asset("/logo.png");
  ASSERT_TRUE(logo.has_value() && is_png(logo->body));
  EXPECT_EQ(be32(logo->body, 16), 512u);
  EXPECT_EQ(be32(logo->body, 20), 512u);

  // favicon.ico: PNG images at 256, 128, 64, 48, 32, 24 and 16 px.
  const auto ico = app::find_asset("/favicon.ico");
  ASSERT_TRUE(ico.has_value());
  const std::string& b = ico->body;
  ASSERT_GE(b.size(), 6u);
  EXPECT_EQ(le32(b, 0), 0x00010000u);  // reserved 0, type 1
  const unsigned count = static_cast<unsigned char>(b[4]) | (static_cast<unsigned char>(b[5]) << 8);
  const std::vector<std::uint32_t> expected = {256, 128, 64, 48, 32, 24, 16};
  ASSERT_EQ(count, expected.size());
  for (unsigned i = 0; i < count; ++i) {
    // The header has 6 bytes and each directory entry 16, so the second entry begins at 22. Within
    // an entry the image's length lies at 8 and its position in the file at 12.
    const std::size_t entry = 6 + 16 * i;
    const std::uint32_t size = le32(b, entry + 8);
    const std::uint32_t offset = le32(b, entry + 12);
    // Widened before the addition, so that two large 32-bit values can't wrap around to a small
    // sum where size_t has 64 bits. It has to hold before the image is cut out.
    ASSERT_LE(std::size_t{offset} + size, b.size());
    const std::string image = b.substr(offset, size);
    ASSERT_TRUE(is_png(image)) << i;
    EXPECT_EQ(be32(image, 16), expected[i]);
    const unsigned listed = static_cast<unsigned char>(b[entry]);
    // The entry has one byte for the width, which can't hold 256; the format writes 0 for it.
    EXPECT_EQ(listed == 0 ? 256u : listed, expected[i]);
  }
}

}  // namespace manifest_test
