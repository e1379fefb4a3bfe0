// Build-time tool: packs the built page into a C++ source.
//
//   asset_pack <page folder> <output.cpp>
//
// Every regular file under the folder becomes one entry of a table sorted by
// path ("/index.html", "/assets/index-<hash>.js", ...), holding its MIME type,
// its brotli-compressed bytes and its original size. The page's one script
// (the only .js file under /assets/) also gets its CSP hash source,
// "'sha256-<base64 of its SHA-256 digest>'". The output depends only on the
// files' paths and contents.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;
  std::string mime_type;
  std::string original;
  std::string packed;
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "asset_pack: " << message << '\n';
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read " + path.string());
  return bytes;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string mime_type_of(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},          {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},            {".json", "application/json"}, {".png", "image/png"},
      {".ico", "image/x-icon"},        {".svg", "image/svg+xml"},   {".webp", "image/webp"},
      {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},     {".gif", "image/gif"},
      {".woff2", "font/woff2"},        {".woff", "font/woff"},      {".ttf", "font/ttf"},
      {".wav", "audio/wav"},           {".mp3", "audio/mpeg"},      {".txt", "text/plain"},
      {".wasm", "application/wasm"},   {".map", "application/json"},
  };
  for (const auto& type : kTypes) {
    if (ends_with(path, type.extension)) return std::string(type.mime);
  }
  return "application/octet-stream";
}

bool is_text(std::string_view mime) {
  return mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml";
}

std::string compress(const std::string& bytes, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) out.resize(16);  // the bound is 0 only on overflow; empty input needs a few bytes
  std::size_t size = out.size();
  const auto ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                                        text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, bytes.size(),
                                        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (ok != BROTLI_TRUE) fail("brotli compression failed");
  out.resize(size);
  return out;
}

std::string script_hash_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + base64 + "'";
}

// A C++ string literal holding `bytes`, split over lines. Octal escapes are
// always three digits, so a following digit can never extend one.
void write_literal(std::ostream& out, std::string_view bytes) {
  constexpr std::size_t kLine = 100;
  std::size_t column = 0;
  out << "    \"";
  for (unsigned char c : bytes) {
    if (column >= kLine) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c == '"' || c == '\\' || c == '?') {
      out << '\\' << c;
      column += 2;
    } else if (c >= 0x20 && c < 0x7f) {
      out << c;
      column += 1;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out << escape;
      column += 4;
    }
  }
  out << "\"";
}

std::string cpp_string(std::string_view text) {
  std::ostringstream out;
  out << '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out << '\\';
    out << c;
  }
  out << '"';
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: asset_pack <page folder> <output.cpp>");
  if (sodium_init() < 0) fail("libsodium could not start");
  const fs::path root = argv[1];
  const fs::path output = argv[2];

  std::error_code ec;
  if (!fs::is_directory(root, ec)) fail(root.string() + " is not a folder; build the page first (make ui)");

  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Entry entry;
    entry.path = "/" + it->path().lexically_relative(root).generic_string();
    entry.mime_type = mime_type_of(entry.path);
    entry.original = read_file(it->path());
    entry.packed = compress(entry.original, is_text(entry.mime_type));
    entries.push_back(std::move(entry));
  }
  if (ec) fail("cannot list " + root.string() + ": " + ec.message());
  std::ranges::sort(entries, {}, &Entry::path);

  const Entry* document = nullptr;
  const Entry* script = nullptr;
  for (const auto& entry : entries) {
    if (entry.path == "/index.html") document = &entry;
    if (entry.path.starts_with("/assets/") && ends_with(entry.path, ".js")) {
      if (script != nullptr) fail("more than one script under /assets: " + script->path + ", " + entry.path);
      script = &entry;
    }
  }
  if (document == nullptr) fail("no index.html in " + root.string());
  if (script == nullptr) fail("no script under /assets in " + root.string());
  if (document->original.find("\"" + script->path + "\"") == std::string::npos) {
    fail("index.html does not load " + script->path + "; rebuild the page (make ui)");
  }

  std::ostringstream out;
  out << "// Generated by tools/asset_pack from the built page. Do not edit.\n\n"
      << "#include \"app/page_assets.hpp\"\n\n"
      << "namespace vantorel::app::page_assets {\n"
      << "namespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].path << "\n"
        << "constexpr unsigned char kData" << i << "[] =\n";
    write_literal(out, entries[i].packed);
    out << ";\n\n";
  }
  out << "}  // namespace\n\n"
      << "const PackedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "    {" << cpp_string(entries[i].path) << ", " << cpp_string(entries[i].mime_type)
        << ", kData" << i << ", " << entries[i].packed.size() << "u, "
        << entries[i].original.size() << "u},\n";
  }
  out << "};\n\n"
      << "const std::size_t kAssetCount = " << entries.size() << "u;\n\n"
      << "const std::string_view kScriptPath = " << cpp_string(script->path) << ";\n"
      << "const std::string_view kScriptHash = " << cpp_string(script_hash_source(script->original)) << ";\n\n"
      << "}  // namespace vantorel::app::page_assets\n";

  fs::create_directories(output.parent_path(), ec);
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    const std::string text = out.str();
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!file) fail("cannot write " + temporary.string());
  }
  fs::rename(temporary, output, ec);
  if (ec) fail("cannot write " + output.string() + ": " + ec.message());
  return 0;
}
