// The updater: version order, the release manifest, minisign checks, and the
// whole check-download-verify-install road against a loopback update server
// with a signing key made here (no secret key is kept anywhere).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <mutex>

#include "services/updater/install.hpp"
#include "services/updater/minisign.hpp"
#include "services/updater/release.hpp"
#include "services/updater/updater.hpp"
#include "support/fake_kick_api.hpp"
#include "support/run_async.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel::services::updater;
using vantorel::test::FakeAnswer;
using vantorel::test::FakeKickApi;
using vantorel::test::TempDir;
using vantorel::test::run_async;

using vantorel::test::base64;

// The size is passed along with the pointer, so zero bytes inside keys, ids and signatures stay in
// the string; built from the pointer alone, it would end at the first of them.
std::string raw(const unsigned char* data, std::size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// A minisign signer made for one test run.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // The key id stands in the public key file and in each signature file, between the two-letter
  // algorithm mark and the key or signature bytes. It is random for each TestKey, so two keys of
  // one test differ in id as well as in key material.
  unsigned char id[8];

  TestKey() {
    // libsodium must be initialised before the key and random calls below. sodium_init() gives 0
    // the first time, 1 when it was already done and -1 on failure, so a second TestKey in the
    // same process passes this check too.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  // sodium_memzero is not optimised away, as a plain memset just before the object's end could be.
  ~TestKey() { sodium_memzero(sk, sizeof sk); }

  std::string id_hex() const {
    std::string out;
    // The id is printed from its last byte to its first, as a little-endian 64-bit number is
    // written in hex: bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
    for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[i]);
    return out;
  }
  std::string public_key_file() const {
    // The payload is 2 + 8 + 32 = 42 bytes: algorithm mark, id, public key. In base64 that is one
    // line of 56 characters under the comment line.
    return "untrusted comment: minisign public key " + id_hex() + "\n" + base64("Ed" + raw(id, 8) + raw(pk, 32)) + "\n";
  }
  // The whole file text is base64 encoded once more, so the key in a setting is encoded twice.
  // parse_public_key takes both this form and the plain file text; Minisign.VerifyTable checks
  // that they give the same key.
  std::string public_key_setting() const { return base64(public_key_file()); }

  // The signature file, prehashed ("ED") or over the bytes ("Ed").
  std::string signature_file(std::string_view message, bool prehashed = true,
                             std::string trusted = "timestamp:1700000000\tfile:vantorel.tar.gz") const {
    unsigned char sig[crypto_sign_BYTES];
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      // An unkeyed BLAKE2b hash at its greatest length, 64 bytes. In the prehashed kind the
      // signature is over this digest rather than the message, so a verifier can hash a large file
      // piece by piece.
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         nullptr, 0);
      crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    }
    // The second signature covers the 64 raw bytes of the first one followed by the trusted
    // comment, without its "trusted comment: " label. An edited comment therefore leaves the first
    // signature valid and breaks this one, which several refusal cases below rely on.
    const std::string global_input = raw(sig, sizeof sig) + trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk);
    // Four lines: untrusted comment, base64 of mark, id and signature (2 + 8 + 64 = 74 bytes),
    // trusted comment, base64 of the second signature. The mark tells the verifier which kind it
    // has: "ED" for prehashed, "Ed" for a signature over the bytes. The first line is covered by
    // neither signature.
    return "untrusted comment: signature from minisign secret key\n" +
           base64(std::string(prehashed ? "ED" : "Ed") + raw(id, 8) + raw(sig, sizeof sig)) + "\ntrusted comment: " +
           trusted + "\n" + base64(raw(global, sizeof global)) + "\n";
  }
  // The form a manifest carries in its "signature" field: the whole file text in base64, so that
  // its line breaks need no care in JSON.
  std::string signature_setting(std::string_view message, bool prehashed = true) const {
    return base64(signature_file(message, prehashed));
  }
};

// ---- versions and manifest ----

TEST(UpdaterVersions, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    // The sign of a compared with b, or nullopt when either text is not a full version. A caller
    // must keep nullopt apart from 0: "2.6" is not equal to "2.6.12", it cannot be compared at
    // all.
    std::optional<int> order;
  };
  // The rows follow semantic versioning, with a leading "v" allowed. Numbers compare as numbers
  // (2.10.0 is above 2.9.9, beta.2 below beta.10), a pre-release is below its release, a word
  // ranks above a number (alpha above 1), a longer pre-release wins when the shorter is its
  // beginning (rc.1 below rc.1.1), and build data after "+" does not count. Two parts, a letter
  // for a number, a leading zero or a bare "-" give no order.
  const Case cases[] = {
      {"2.6.13", "2.6.12", 1},       {"2.6.12", "2.6.12", 0},        {"v2.6.12", "2.6.12", 0},
      {"2.6.11", "2.6.12", -1},      {"2.10.0", "2.9.9", 1},         {"10.0.0", "9.99.99", 1},
      {"2.6.12-beta.1", "2.6.12", -1}, {"2.6.12-beta.2", "2.6.12-beta.10", -1},
      {"2.6.12-alpha", "2.6.12-1", 1}, {"2.6.12-rc.1", "2.6.12-rc.1.1", -1},
      {"2.6.12+build.5", "2.6.12", 0}, {"2.6", "2.6.12", std::nullopt}, {"2.6.x", "2.6.12", std::nullopt},
      {"02.6.12", "2.6.12", std::nullopt}, {"", "2.6.12", std::nullopt}, {"2.6.12-", "2.6.12", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = compare_versions(c.a, c.b);
    // The table fixes the sign alone, so any positive or negative result is brought to 1 or -1
    // first. A nullopt is left as it is and compared with the expected nullopt.
    if (got) *got = *got < 0 ? -1 : *got > 0 ? 1 : 0;
    EXPECT_EQ(got, c.order) << c.a << " vs " << c.b;
  }
}

TEST(UpdaterRelease, ManifestTable) {
  // The platform's name is spliced into the JSON, so the same test holds on each platform the
  // updater is built for.
  const std::string platform(platform_name());
  const std::string full = R"({"version":"2.7.0","notes":"Yeni","pub_date":"2025-01-02T03:04:05Z","platforms":{")" +
                           platform + R"(":{"url":"https://x/p.tar.gz","signature":"c2ln"}}})";
  auto release = parse_release(full, platform);
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->version, "2.7.0");
  EXPECT_EQ(release->notes, "Yeni");
  EXPECT_EQ(release->pub_date, "2025-01-02T03:04:05Z");
  EXPECT_EQ(release->url, "https://x/p.tar.gz");
  EXPECT_EQ(release->signature, "c2ln");

  // A valid release may lack a package for this platform: parsing succeeds and the url stays
  // empty. That differs from a manifest with no "platforms" member at all, which is refused in the
  // list below.
  auto no_notes = parse_release(R"({"version":"2.7.0","platforms":{}})", platform);
  ASSERT_TRUE(no_notes.has_value());
  EXPECT_EQ(no_notes->notes, std::nullopt);
  EXPECT_TRUE(no_notes->url.empty());  // no package for this platform

  auto empty_notes = parse_release(R"({"version":"2.7.0","notes":"","platforms":{}})", platform);
  ASSERT_TRUE(empty_notes.has_value());
  EXPECT_EQ(empty_notes->notes, std::string());

  // Each of these must fail as a whole rather than give a half-filled release: text that is no
  // JSON object, a missing version, a version that is no version or is a number, and a missing
  // "platforms" member.
  for (const char* bad : {"", "[]", "{", R"({"platforms":{}})", R"({"version":"yeni","platforms":{}})",
                          R"({"version":"2.7.0"})", R"({"version":2,"platforms":{}})"}) {
    EXPECT_FALSE(parse_release(bad, platform).has_value()) << bad;
  }
  // A package entry with a url but no signature fails the whole manifest. Nothing could be checked
  // after such a download, so it must not reach the page as an update.
  const std::string no_signature =
      R"({"version":"2.7.0","platforms":{")" + platform + R"(":{"url":"https://x/p.tar.gz"}}})";
  EXPECT_FALSE(parse_release(no_signature, platform).has_value());
}

// ---- minisign ----

TEST(Minisign, VerifyTable) {
  const TestKey key;
  const TestKey other;
  const std::string message = "paket içeriği\x01\x02";
  // The same key is read twice, once from the base64 setting and once from the plain file text,
  // and must come out equal. The cases below then use the first one.
  auto pk = parse_public_key(key.public_key_setting());
  ASSERT_TRUE(pk.has_value());
  auto pk_text = parse_public_key(key.public_key_file());
  ASSERT_TRUE(pk_text.has_value());
  EXPECT_EQ(pk_text->key, pk->key);

  std::string swapped_comment = key.signature_file(message);
  // The replacement has the same length and leaves both base64 lines alone, so the signature over
  // the message still holds and the refusal must come from the signature over the comment.
  swapped_comment.replace(swapped_comment.find("file:"), 5, "fale:");
  std::string other_id_same_key = key.signature_file(message);

  struct Case {
    const char* what;
    std::string signature;
    std::string message;
    bool ok;
  };
  // Each row is judged against `key`. A signature that does not parse and one that parses but does
  // not verify count alike as not ok; the kinds of refusal are told apart further down, where the
  // error text is checked.
  const Case cases[] = {
      {"prehashed", key.signature_setting(message, true), message, true},
      {"over the bytes", key.signature_setting(message, false), message, true},
      {"signature file text", key.signature_file(message), message, true},
      {"one byte changed", key.signature_setting(message), message + "x", false},
      {"empty message", key.signature_setting(message), "", false},
      {"another key", other.signature_setting(message), message, false},
      {"trusted comment changed", base64(swapped_comment), message, false},
      {"not base64", "!!!", message, false},
      {"empty", "", message, false},
  };
  for (const auto& c : cases) {
    auto sig = parse_signature(c.signature);
    // The order matters: verify_bytes gets *sig only once parsing has succeeded.
    const bool ok = sig.has_value() && verify_bytes(*pk, *sig, c.message).has_value();
    EXPECT_EQ(ok, c.ok) << c.what;
  }
  // The same file on disk, both kinds.
  TempDir dir;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before verify_file reads it.
  std::ofstream(dir / "f", std::ios::binary) << message;
  // Both kinds go through verify_file because they are checked over different input: the prehashed
  // one over a digest of the file, the other over the file's bytes themselves.
  for (bool prehashed : {true, false}) {
    auto sig = parse_signature(key.signature_setting(message, prehashed));
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(verify_file(*pk, *sig, dir / "f").has_value()) << prehashed;
    auto wrong = parse_public_key(other.public_key_setting());
    EXPECT_FALSE(verify_file(*wrong, *sig, dir / "f").has_value()) << prehashed;
    // A trusted comment edited after signing: the file's own signature still
    // holds, the global one over the comment does not.
    std::string edited = key.signature_file(message, prehashed);
    edited.replace(edited.find("file:"), 5, "fale:");
    auto edited_sig = parse_signature(edited);
    ASSERT_TRUE(edited_sig.has_value());
    auto refused = verify_file(*pk, *edited_sig, dir / "f");
    ASSERT_FALSE(refused.has_value()) << prehashed;
    EXPECT_EQ(refused.error().message(), "Güncelleme imzasının güvenilir açıklaması doğrulanamadı") << prehashed;
  }
  // Wrong in different ways, among them valid base64 that holds no key file, and a text with the
  // right two lines whose payload is 2 bytes long where a key needs 42.
  for (const char* bad : {"", "Zm9v", "untrusted comment: x\nRWQ=\n"}) {
    EXPECT_FALSE(parse_public_key(bad).has_value()) << bad;
  }
}

// ---- the whole road ----

std::string read_file(const fs::path& path) {
  // A missing file gives an empty string and no exception, because the stream fails to open and
  // its iterator is at the end at once. A comparison with the expected content then fails and
  // prints it.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The mode is set after the bytes are written, so the umask has no part in it. The stream is
// closed by then as well: Linux refuses to execute a file still open for writing, and some callers
// write scripts that are run soon after.
void write_file(const fs::path& path, std::string_view bytes, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

// Every entry under `root` with its type, mode and bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are paths relative to `root`, so the snapshots of two different folders can be compared:
  // the install test holds the kept previous folder against the program folder as it was. The mode
  // of `root` itself is not recorded, since the iterator does not yield it.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // symlink_status looks at the link itself. A link is recorded by type and mode, and the
    // content behind it is not read.
    const auto status = fs::symlink_status(entry.path());
    // The value is type number, octal mode and, for a regular file, its bytes. The rig's
    // config.ini, for example, ends in ":600:x=1".
    std::string value = fmt::format("{}:{:o}:", static_cast<int>(status.type()), static_cast<unsigned>(status.permissions()));
    if (status.type() == fs::file_type::regular) value += read_file(entry.path());
    out[fs::relative(entry.path(), root).string()] = value;
  }
  return out;
}

// directory_iterator gives entries in no set order, so the names are sorted to be compared with a
// fixed list.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A package made with tar from the given files (name -> bytes; "vantorel" executable).
std::string make_package(const std::map<std::string, std::string>& files) {
  TempDir dir;
  fs::create_directory(dir / "content");
  for (const auto& [name, bytes] : files) {
    const auto path = dir / "content" / name;
    // A name may hold a folder, as "share/notes.txt" does; its parent is made first, because
    // opening a file for writing creates no folders.
    fs::create_directories(path.parent_path());
    // Mode 0755 goes to the entry named exactly "vantorel" and 0600 to each other one. The updater
    // refuses a package without an executable program, so the bit has to go into the archive.
    write_file(path, bytes, name == "vantorel" ? fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read
                                               : fs::perms::owner_read | fs::perms::owner_write);
  }
  // -C with "." stores the members relative to the content folder ("./vantorel"), so they unpack
  // straight into the target and the temporary path stays out of the archive.
  const std::string command =
      fmt::format("tar -czf '{}' -C '{}' .", (dir / "p.tar.gz").string(), (dir / "content").string());
  EXPECT_EQ(std::system(command.c_str()), 0);
  return read_file(dir / "p.tar.gz");
}

// One update server, one signing key and one installed program, with a folder of its own for
// downloads. The order of members matters: program_dir is built from `root`, which must exist
// before it. A test usually signs and serves with manifest() and serve(), takes settings(), and
// makes its own Updater from them.
struct UpdateRig {
  TestKey key;
  FakeKickApi server;
  TempDir root;
  TempDir temp;
  fs::path program_dir = root / "Vantorel";
  std::string package = make_package({{"vantorel", "#!/bin/sh\necho new\n"}, {"share/notes.txt", "yeni sürüm"}});

  UpdateRig() {
    fs::create_directories(program_dir / "share");
    write_file(program_dir / "vantorel", "#!/bin/sh\necho old\n", fs::perms::owner_all);
    write_file(program_dir / "share" / "notes.txt", "eski sürüm");
    // This file is not in the package. After an install it must be gone, which shows that the
    // folder is replaced as a whole and not merged with the new content.
    write_file(program_dir / "config.ini", "x=1");
  }

  // Without a given signature, the manifest signs `package` as it is at the time of the call. A
  // test that wants other bytes signed must set rig.package first; one that wants a mismatch
  // passes other bytes to serve() and leaves `package` alone.
  std::string manifest(std::string version, std::string url_path = "/pkg/vantorel.tar.gz",
                       std::optional<std::string> signature = std::nullopt) const {
    nlohmann::json doc;
    doc["version"] = version;
    doc["notes"] = "Notlar";
    doc["pub_date"] = "2025-03-01T10:00:00Z";
    doc["platforms"][std::string(platform_name())] = {{"url", server.origin() + url_path},
                                                      {"signature", signature.value_or(key.signature_setting(package))}};
    return doc.dump();
  }

  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoint = server.origin() + "/updates/vantorel/latest.json";
    s.public_key = key.public_key_setting();
    s.current_version = "2.6.12";
    s.install.program_dir = program_dir;
    s.install.executable_name = "vantorel";
    // The policy comes from the fake server and admits its loopback address. The standard policy
    // refuses it, which a later test uses to check the guard.
    s.url_policy = server.policy();
    // Downloads go into a folder nobody else uses, so an empty folder afterwards proves that the
    // updater removed its own.
    s.temp_root = temp.path();
    return s;
  }

  // Manifest and package bytes are given separately so that a test can make them disagree. A later
  // server.answer() for the same path replaces what is set here; the chunked and the 404 cases
  // depend on that.
  void serve(std::string manifest_json, std::string package_bytes) {
    server.answer("/updates/vantorel/latest.json", FakeAnswer::json(std::move(manifest_json)));
    FakeAnswer pkg;
    pkg.body = std::move(package_bytes);
    pkg.content_type = "application/gzip";
    server.answer("/pkg/vantorel.tar.gz", pkg);
  }
};

// An empty result means "no newer version" as well as "the check failed". The expectation inside
// keeps the two apart by failing the test on an error, so callers need to look at the optional
// alone.
std::optional<UpdateFound> check(Updater& updater) {
  auto found = run_async(updater.check());
  EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().display_text());
  return found ? *found : std::nullopt;
}

struct Install {
  vantorel::core::Result<void> result;
  std::vector<DownloadEvent> events;
};

// Events are collected in the order they are reported, and run_async returns once the install has
// its result, so the list is complete when the caller reads it.
Install install(Updater& updater, std::uint32_t rid) {
  Install out;
  out.result = run_async(updater.download_and_install(rid, [&](const DownloadEvent& e) { out.events.push_back(e); }));
  return out;
}

TEST(UpdaterRoad, NewerSameAndOlderVersions) {
  UpdateRig rig;
  struct Case {
    std::string version;
    bool found;
  };
  // Each row gets a new Updater, so handles() counts from zero: a newer version holds one handle
  // and any other holds none. The last row checks that a pre-release of the installed version
  // counts as older and is not offered.
  for (const auto& c : std::vector<Case>{{"2.6.13", true}, {"v3.0.0", true}, {"2.6.12", false}, {"v2.6.12", false},
                                         {"2.6.11", false}, {"2.6.12-beta.1", false}}) {
    rig.serve(rig.manifest(c.version), rig.package);
    Updater updater(rig.settings());
    auto found = check(updater);
    EXPECT_EQ(found.has_value(), c.found) << c.version;
    EXPECT_EQ(updater.handles(), c.found ? 1u : 0u);
    if (found) {
      // The version is reported as the manifest writes it: "v3.0.0" keeps its "v", although the
      // comparison ignores it.
      EXPECT_EQ(found->version, c.version);
      EXPECT_EQ(found->current_version, "2.6.12");
      EXPECT_EQ(found->body, "Notlar");
      EXPECT_EQ(found->date, "2025-03-01T10:00:00Z");
      // The dumped text is compared whole, so the names and the order of the fields the page
      // receives are fixed here too. Doubled braces are fmt's way to write a single one.
      EXPECT_EQ(to_json(*found).dump(), fmt::format(R"({{"rid":{},"version":"{}","currentVersion":"2.6.12",)"
                                                    R"("date":"2025-03-01T10:00:00Z","body":"Notlar","canInstall":true}})",
                                                    found->rid, c.version));
    }
  }
  EXPECT_EQ(rig.server.count("/pkg/vantorel.tar.gz"), 0u);  // a check downloads nothing
}

// A check has three outcomes: an error, success with an update, and success with nothing. A server
// error, a body that is no JSON and a manifest without platforms must be errors; status 204 is a
// success that holds nothing.
TEST(UpdaterRoad, UnreachableOrUnusableAnswersFailTheCheck) {
  UpdateRig rig;
  const std::vector<FakeAnswer> answers = {FakeAnswer::json("{}", 500), FakeAnswer::json("<html>"),
                                           FakeAnswer::json(R"({"version":"2.7.0"})")};
  for (const auto& answer : answers) {
    rig.server.answer("/updates/vantorel/latest.json", answer);
    Updater updater(rig.settings());
    EXPECT_FALSE(run_async(updater.check()).has_value()) << answer.body;
  }
  rig.server.answer("/updates/vantorel/latest.json", FakeAnswer::json("", 204));
  Updater updater(rig.settings());
  auto none = run_async(updater.check());
  // Two layers are looked at: the outer result says the check worked, the inner optional says
  // there is no update.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // The endpoint itself passes the guard: one the policy does not admit is never asked.
  auto settings = rig.settings();
  settings.url_policy = vantorel::services::kick_api::UrlPolicy::standard();
  // The checks above have already asked this server, so the record is cleared first; an empty list
  // afterwards then speaks for the guarded check alone.
  rig.server.clear_requests();
  Updater guarded(settings);
  EXPECT_FALSE(run_async(guarded.check()).has_value());
  EXPECT_TRUE(rig.server.requests().empty());
}

TEST(UpdaterRoad, SignedPackageInstallsWithProgressInOrder) {
  UpdateRig rig;
  rig.serve(rig.manifest("2.7.0"), rig.package);
  // Taken before the install and compared below with the folder kept beside the program, so names,
  // modes and bytes of the old installation must all survive the swap.
  const auto before = snapshot(rig.program_dir);
  Updater updater(rig.settings());
  auto found = check(updater);
  ASSERT_TRUE(found.has_value());
  auto done = install(updater, found->rid);
  ASSERT_TRUE(done.result.has_value()) << done.result.error().display_text();

  EXPECT_EQ(read_file(rig.program_dir / "vantorel"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(read_file(rig.program_dir / "share" / "notes.txt"), "yeni sürüm");
  EXPECT_FALSE(fs::exists(rig.program_dir / "config.ini"));
  // The previous content is kept beside it until the new program starts.
  const fs::path previous = previous_install_dir(rig.program_dir);
  EXPECT_EQ(snapshot(previous), before);
  EXPECT_EQ(names_in(rig.root.path()), (std::vector<std::string>{"Vantorel", "Vantorel.previous-update"}));
  EXPECT_TRUE(fs::is_empty(rig.temp.path()));  // the download is gone
  EXPECT_TRUE(remove_previous_install(rig.program_dir));
  EXPECT_EQ(names_in(rig.root.path()), (std::vector<std::string>{"Vantorel"}));

  // Started, at least one Progress and Finished make three. The loop below depends on this check,
  // as it takes the first and last events to be the outer two.
  ASSERT_GE(done.events.size(), 3u);
  EXPECT_EQ(done.events.front().kind, DownloadEvent::Kind::Started);
  EXPECT_EQ(done.events.front().content_length, rig.package.size());
  EXPECT_EQ(done.events.back().kind, DownloadEvent::Kind::Finished);
  std::uint64_t sum = 0;
  // The loop runs over the events between the first and the last. Their lengths must add up to the
  // package size, so no piece is left out or reported twice.
  for (std::size_t i = 1; i + 1 < done.events.size(); ++i) {
    EXPECT_EQ(done.events[i].kind, DownloadEvent::Kind::Progress) << i;
    sum += done.events[i].chunk_length;
  }
  EXPECT_EQ(sum, rig.package.size());
  EXPECT_EQ(to_json(done.events.front()).dump(),
            fmt::format(R"({{"event":"Started","data":{{"contentLength":{}}}}})", rig.package.size()));
  EXPECT_EQ(to_json(done.events.back()).dump(), R"({"event":"Finished"})");
}

TEST(UpdaterRoad, ChunkedDownloadWithoutLengthAndRedirectOnTheSameServer) {
  UpdateRig rig;
  // The manifest points at "/moved", which redirects to the package on the same server. That
  // origin passes the url policy, so the redirect is followed; the signature is over the bytes and
  // does not depend on the path.
  rig.serve(rig.manifest("2.7.0", "/moved"), rig.package);
  FakeAnswer moved;
  moved.status = 302;
  moved.location = rig.server.origin() + "/pkg/vantorel.tar.gz";
  rig.server.answer("/moved", moved);
  FakeAnswer chunked;
  chunked.body = rig.package;
  // A chunked answer has no Content-Length, so Started must carry no length at all, rather than 0.
  chunked.chunked = true;
  rig.server.answer("/pkg/vantorel.tar.gz", chunked);
  Updater updater(rig.settings());
  auto found = check(updater);
  ASSERT_TRUE(found.has_value());
  auto done = install(updater, found->rid);
  ASSERT_TRUE(done.result.has_value()) << done.result.error().display_text();
  EXPECT_EQ(done.events.front().content_length, std::nullopt);
  EXPECT_EQ(read_file(rig.program_dir / "vantorel"), "#!/bin/sh\necho new\n");
}

// What must leave the program's folder byte for byte as it was.
TEST(UpdaterRoad, RefusedPackagesChangeNothing) {
  struct Case {
    const char* what;
    // Runs after the rig's settings are taken and before the Updater is made from them, so a row
    // can change what is served, what is signed or how the updater is set up.
    std::function<void(UpdateRig&, UpdaterSettings&)> arrange;
    // How the page's message begins: the cause as it is known, never an unknown system error.
    const char* says;
  };
  const Case cases[] = {
      {"tampered package",
       [](UpdateRig& rig, UpdaterSettings&) {
         std::string tampered = rig.package;
         // One bit in the middle is flipped, which leaves the length unchanged. The manifest still
         // signs the untouched package, so the signature is what has to catch it.
         tampered[tampered.size() / 2] ^= 0x01;
         rig.serve(rig.manifest("2.7.0"), tampered);
       },
       "Güncelleme kurulamadı: Güncelleme paketinin imzası doğrulanamadı"},
      {"wrong key",
       [](UpdateRig& rig, UpdaterSettings& s) {
         rig.serve(rig.manifest("2.7.0"), rig.package);
         // Here package and signature agree and the program trusts another key. The message
         // differs from the one for tampered bytes, so the two causes stay distinct for the user.
         s.public_key = TestKey().public_key_setting();
       },
       "Güncelleme kurulamadı: Güncelleme paketi tanınmayan bir anahtarla imzalanmış"},
      {"signature of another file",
       [](UpdateRig& rig, UpdaterSettings&) {
         // A genuine signature by the right key, but over other bytes: the key is recognised and
         // the check of the content must fail.
         rig.serve(rig.manifest("2.7.0", "/pkg/vantorel.tar.gz", rig.key.signature_setting("başka")), rig.package);
       },
       "Güncelleme kurulamadı: Güncelleme paketinin imzası doğrulanamadı"},
      {"trusted comment edited",
       [](UpdateRig& rig, UpdaterSettings&) {
         std::string edited = rig.key.signature_file(rig.package);  // prehashed, as minisign signs by default
         // 20 is the length of "file:vantorel.tar.gz". The new text is longer and still parses, so
         // the refusal comes from the signature over the comment and not from a broken file.
         edited.replace(edited.find("file:vantorel.tar.gz"), 20, "file:vantorel-9.9.tar.gz");
         rig.serve(rig.manifest("2.7.0", "/pkg/vantorel.tar.gz", base64(edited)), rig.package);
       },
       "Güncelleme kurulamadı: Güncelleme imzasının güvenilir açıklaması doğrulanamadı"},
      {"signed package without the program",
       [](UpdateRig& rig, UpdaterSettings&) {
         // The new package is set before manifest() is called, so it is properly signed. The
         // refusal then has to come from the look at the unpacked content, after the signature has
         // passed.
         rig.package = make_package({{"readme.txt", "boş"}});
         rig.serve(rig.manifest("2.7.0"), rig.package);
       },
       "Güncelleme kurulamadı: Güncelleme paketinde çalıştırılabilir 'vantorel' dosyası yok"},
      {"signed bytes that are no archive",
       [](UpdateRig& rig, UpdaterSettings&) {
         // Signed like a real package, so these bytes pass the signature check and fail at the
         // unpacking; the message tells of the archive and not of the signature.
         rig.package = "düz metin, arşiv değil";
         rig.serve(rig.manifest("2.7.0"), rig.package);
       },
       "Güncelleme kurulamadı: Güncelleme paketi açılamadı: "},
      {"package over the cap (announced)",
       [](UpdateRig& rig, UpdaterSettings& s) {
         rig.serve(rig.manifest("2.7.0"), rig.package);
         // One byte under the real size, the tightest limit that must still refuse. In this row
         // the size is known from the announced length.
         s.max_package_bytes = rig.package.size() - 1;
       },
       "Güncelleme kurulamadı: Güncelleme paketi izin verilen boyutu aşıyor"},
      {"package over the cap (chunked)",
       [](UpdateRig& rig, UpdaterSettings& s) {
         rig.serve(rig.manifest("2.7.0"), rig.package);
         FakeAnswer chunked;
         chunked.body = rig.package;
         chunked.chunked = true;
         rig.server.answer("/pkg/vantorel.tar.gz", chunked);
         // The same limit with no length announced: the excess can show only while the received
         // bytes are counted.
         s.max_package_bytes = rig.package.size() - 1;
       },
       "Güncelleme kurulamadı: Güncelleme paketi izin verilen boyutu aşıyor"},
      {"redirect to an origin the guard refuses",
       [](UpdateRig& rig, UpdaterSettings&) {
         rig.serve(rig.manifest("2.7.0"), rig.package);
         FakeAnswer moved;
         moved.status = 302;
         // Another port is another origin, outside the one the rig's policy admits. The guard thus
         // has to look at each redirect target and not just at the url in the manifest.
         moved.location = fmt::format("http://127.0.0.1:{}/pkg", vantorel::test::closed_loopback_port());
         rig.server.answer("/pkg/vantorel.tar.gz", moved);
       },
       ""},
      {"package missing on the server",
       [](UpdateRig& rig, UpdaterSettings&) {
         rig.serve(rig.manifest("2.7.0"), rig.package);
         rig.server.answer("/pkg/vantorel.tar.gz", FakeAnswer::json("yok", 404));
       },
       "Ağ hatası: Güncelleme paketi indirilemedi (HTTP 404)"},
  };
  for (const auto& c : cases) {
    // A new rig for each row, since arrange() changes its server and package. The snapshot comes
    // after arrange() and before the check, so it covers whatever the check or the install might
    // do to the folder.
    UpdateRig rig;
    auto settings = rig.settings();
    c.arrange(rig, settings);
    const auto before = snapshot(rig.program_dir);
    Updater updater(settings);
    auto found = check(updater);
    ASSERT_TRUE(found.has_value()) << c.what;
    auto done = install(updater, found->rid);
    ASSERT_FALSE(done.result.has_value()) << c.what;
    EXPECT_THAT(done.result.error().display_text(), ::testing::StartsWith(c.says)) << c.what;
    EXPECT_THAT(done.result.error().display_text(), ::testing::Not(::testing::StartsWith("Bilinmeyen sistem hatası")))
        << c.what;
    EXPECT_EQ(snapshot(rig.program_dir), before) << c.what;
    // Neither an unpacking folder nor a kept previous version may stay beside the program after a
    // refusal.
    EXPECT_EQ(names_in(rig.root.path()), std::vector<std::string>{"Vantorel"}) << c.what;
    EXPECT_TRUE(fs::is_empty(rig.temp.path())) << c.what;
    EXPECT_EQ(updater.handles(), 1u) << c.what;  // a failed install can be tried again
  }
}

// Whether the folder can take an install is looked at twice: in the check, which still succeeds
// and reports canInstall false, and again in the install, which fails with no events and no
// request for the package.
TEST(UpdaterRoad, FolderThatCannotTakeTheUpdateFailsBeforeAnyDownload) {
  UpdateRig rig;
  rig.serve(rig.manifest("2.7.0"), rig.package);
  auto settings = rig.settings();
  const fs::path shared = rig.root / "bin";
  fs::create_directory(shared);
  write_file(shared / "vantorel", "x", fs::perms::owner_all);
  settings.install.program_dir = shared;  // not a folder of the program's own
  // The whole root is recorded here, not just the program folder, so anything left beside it would
  // show as well.
  const auto before = snapshot(rig.root.path());
  Updater updater(settings);
  auto found = check(updater);
  ASSERT_TRUE(found.has_value());
  // The check already tells that this installation cannot take the release itself.
  EXPECT_FALSE(found->can_install);
  EXPECT_EQ(to_json(*found).at("canInstall"), false);
  auto done = install(updater, found->rid);
  ASSERT_FALSE(done.result.has_value());
  EXPECT_THAT(done.result.error().message(), ::testing::HasSubstr("kendi klasöründe"));
  EXPECT_TRUE(done.events.empty());
  EXPECT_EQ(rig.server.count("/pkg/vantorel.tar.gz"), 0u);
  EXPECT_EQ(snapshot(rig.root.path()), before);
}

TEST(UpdaterRoad, ReadOnlyProgramFolderIsRefusedWithAClearError) {
  // Checked as an ordinary user: root may write anywhere.
  TempDir root;
  const fs::path dir = root / "Vantorel";
  fs::create_directory(dir);
  // When the test runs as root, the child below works under another user id and needs read and
  // search rights on the way to the folder.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  InstallTarget target{dir, "vantorel"};
  const bool as_root = geteuid() == 0;
  // An ordinary user owns the folder, so the owner's write bit has to go. As root nothing is
  // removed: the child changes to a user for whom mode 0755 already forbids writing.
  if (!as_root) fs::permissions(dir, fs::perms::owner_write, fs::perm_options::remove);
  // The check runs in a child because giving up root cannot be taken back; the rest of the test
  // program keeps its user.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first: after setuid the process no longer has the right to change it.
    // Exit code 3 marks a failed change of user, apart from 1 for a wrong answer of the check.
    if (as_root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    auto ok = check_installable(target);
    // _exit skips destructors and exit handlers, so the child neither removes the temporary folder
    // the parent still uses nor runs the test framework's ending a second time.
    _exit(!ok && ok.error().message().find("yazılamıyor") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
}

// close() gives true once for a handle and false after that. An install with a closed handle fails
// before the package is asked for, and the next check gives a different number, so an old number
// held by the page cannot hit the new release.
TEST(UpdaterRoad, ReleasedHandleCannotInstallAndTheNextCheckHoldsANewOne) {
  UpdateRig rig;
  rig.serve(rig.manifest("2.7.0"), rig.package);
  Updater updater(rig.settings());
  auto first = check(updater);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(updater.close(first->rid));
  EXPECT_FALSE(updater.close(first->rid));
  EXPECT_FALSE(install(updater, first->rid).result.has_value());
  EXPECT_EQ(rig.server.count("/pkg/vantorel.tar.gz"), 0u);
  auto second = check(updater);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->rid, first->rid);
  EXPECT_TRUE(install(updater, second->rid).result.has_value());
}

// An install unpacking when the program exits: the package is unpacked by a
// child process, outside the updater's own threads, and held there until the
// test lets it go. stop() is let finish that install, so it must not return
// before the install has answered: by then the new program is in place and
// the download folder is gone.
TEST(UpdaterRoad, StopDuringTheUnpackingReturnsOnlyAfterTheInstallHasEnded) {
  UpdateRig rig;
  rig.serve(rig.manifest("2.7.0"), rig.package);
  TempDir tools;
  const fs::path started = tools / "started";
  const fs::path release = tools / "release";
  // A named pipe serves as the gate: the script's read blocks until the test opens the other end
  // and writes a line.
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  const fs::path tar = tools / "tar";
  // The script stands in for tar. It creates `started`, waits on the pipe, then becomes the real
  // tar with the same arguments, so the install ends as a normal one once it is let go.
  write_file(tar,
             fmt::format("#!/bin/sh\n: > '{}'\nread line < '{}'\nexec /usr/bin/tar \"$@\"\n", started.string(),
                         release.string()),
             fs::perms::owner_all);
  auto settings = rig.settings();
  settings.install.tar_program = tar;
  Updater updater(settings);
  auto found = check(updater);
  ASSERT_TRUE(found.has_value());

  // The install needs a thread of its own, because it stays blocked until this thread opens the
  // gate further down.
  auto installing = std::async(std::launch::async, [&] { return install(updater, found->rid); });
  // Polled for at most a minute: a guard against a hang, not a measure.
  const auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  ASSERT_TRUE(eventually([&] { return fs::exists(started); })) << "the unpacking did not start";

  // Both values are written by the stopper thread and read after join(), which orders the two, so
  // they need no lock.
  std::string program_when_stopped;
  bool download_gone_when_stopped = false;
  std::thread stopper([&] {
    // The folder is looked at directly after stop() returns, on the same thread. Looking later
    // from the test's thread would also pass if stop() returned too early and the install finished
    // in the meantime.
    updater.stop();
    program_when_stopped = read_file(rig.program_dir / "vantorel");
    download_gone_when_stopped = fs::is_empty(rig.temp.path());
  });
  // stop() has begun once the updater refuses new operations. (An install
  // of a handle never given fails at once either way, on no thread of the
  // updater's.)
  const bool stopping = eventually([&] {
    // Handle 0 is refused both before and after stop() begins, but with another message; the poll
    // waits for the one that says cancelled. The gate is opened after that, so stop() is under way
    // while the unpacking is still held.
    auto refused = run_async(updater.download_and_install(0, [](const DownloadEvent&) {}));
    return !refused && refused.error().message() == "Güncelleme iptal edildi";
  });
  {
    std::ofstream(release) << "go\n";  // the unpacking goes on
  }
  // The gate is opened and the thread joined before `stopping` is asserted. A failed ASSERT
  // returns from the test at once, and destroying a thread that is still joinable ends the whole
  // process.
  stopper.join();
  ASSERT_TRUE(stopping);

  const Install done = installing.get();
  ASSERT_TRUE(done.result.has_value()) << done.result.error().display_text();
  EXPECT_EQ(program_when_stopped, "#!/bin/sh\necho new\n");
  EXPECT_TRUE(download_gone_when_stopped);
}

}  // namespace

// ---- the page's shell operations --------------------------------------------------

#include "app/manifest.hpp"
#include "app/program_operations.hpp"

namespace updater_test {

namespace {

struct Answer {
  std::promise<std::pair<bool, nlohmann::ordered_json>> promise;
  vantorel::platform::Reply reply() {
    // The promise lives behind a shared_ptr because a promise can only be moved, while a lambda
    // holding the pointer can be copied. The reply may be called once: a second set_value on the
    // same promise throws.
    auto shared = std::make_shared<std::promise<std::pair<bool, nlohmann::ordered_json>>>();
    // The future is taken before the reply is handed out, so an answer that arrives at once on
    // another thread is not missed.
    future = shared->get_future();
    return [shared](bool ok, nlohmann::ordered_json value) { shared->set_value({ok, std::move(value)}); };
  }
  std::future<std::pair<bool, nlohmann::ordered_json>> future;
  std::pair<bool, nlohmann::ordered_json> get() {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }
};

// The same road as above, driven by module and operation names with JSON arguments. The function's
// own result says just whether the operation is one the program handles; success or failure
// arrives through the reply, in the first value of the pair.
TEST(ProgramOperations, CheckInstallReleaseAndRestartThroughTheShellOperations) {
  using vantorel::app::handle_program_operation;
  UpdateRig rig;
  rig.serve(rig.manifest("2.7.0"), rig.package);
  vantorel::core::AsyncRuntime runtime;
  int restarts = 0;
  vantorel::app::ProgramOperations ops;
  ops.runtime = &runtime;
  ops.updater = std::make_shared<Updater>(rig.settings());
  ops.restart = [&] { ++restarts; };
  const auto no_report = [](nlohmann::ordered_json) {};

  Answer checked;
  ASSERT_TRUE(handle_program_operation(ops, "updater", "check", "{}", no_report, checked.reply()));
  auto [ok, update] = checked.get();
  ASSERT_TRUE(ok) << update.dump();
  EXPECT_EQ(update["version"], "2.7.0");
  // The rig hands the updater the literal "2.6.12", while this line compares with the program's
  // own version constant; a change of one has to be matched in the other.
  EXPECT_EQ(update["currentVersion"].get<std::string>(), vantorel::app::kVersion);
  const auto rid = update["rid"].get<std::uint32_t>();

  std::mutex reports_mutex;
  std::vector<std::string> reports;
  Answer installed;
  // The same argument text, with its extra "channel" member, is used again below to close the
  // handle, where "rid" is the part that matters.
  const std::string args = fmt::format(R"({{"rid":{},"channel":7}})", rid);
  ASSERT_TRUE(handle_program_operation(
      ops, "updater", "downloadAndInstall", args,
      [&](nlohmann::ordered_json value) {
        // Reports may come from the runtime's threads while the test's thread waits for the reply,
        // so the list is written and read under the mutex.
        std::lock_guard lock(reports_mutex);
        reports.push_back(value["event"].get<std::string>());
      },
      installed.reply()));
  auto [install_ok, install_value] = installed.get();
  EXPECT_TRUE(install_ok) << install_value.dump();
  {
    std::lock_guard lock(reports_mutex);
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front(), "Started");
    // The list is read right after the reply has arrived, so "Finished" must have been reported
    // before the install answers.
    EXPECT_EQ(reports.back(), "Finished");
  }
  EXPECT_EQ(read_file(rig.program_dir / "vantorel"), "#!/bin/sh\necho new\n");

  Answer closed;
  ASSERT_TRUE(handle_program_operation(ops, "resources", "close", args, no_report, closed.reply()));
  EXPECT_TRUE(closed.get().first);
  EXPECT_EQ(ops.updater->handles(), 0u);

  EXPECT_EQ(restarts, 0);
  Answer restarted;
  ASSERT_TRUE(handle_program_operation(ops, "process", "restart", "{}", no_report, restarted.reply()));
  EXPECT_TRUE(restarted.get().first);
  EXPECT_EQ(restarts, 1);

  // What the program does not answer itself.
  for (auto [module, op] : {std::pair{"process", "exit"}, {"updater", "download"}, {"dialog", "message"}, {"x", "y"}}) {
    Answer none;
    EXPECT_FALSE(handle_program_operation(ops, module, op, "{}", no_report, none.reply())) << module << "." << op;
  }
  // A handle that is no number, and a program without an updater.
  Answer bad;
  // A string is not converted to a number. The operation is still taken, hence the true result,
  // and the refusal comes through the reply.
  ASSERT_TRUE(handle_program_operation(ops, "updater", "downloadAndInstall", R"({"rid":"1"})", no_report, bad.reply()));
  EXPECT_FALSE(bad.get().first);
  ops.updater.reset();
  Answer absent;
  ASSERT_TRUE(handle_program_operation(ops, "updater", "check", "{}", no_report, absent.reply()));
  EXPECT_FALSE(absent.get().first);
  runtime.stop();
}

// ---- download folders left behind ------------------------------------------------

// At start, the folders of downloads a program ended mid-way left in the
// temporary folder go; everything that is not certainly such a folder stays.
TEST(UpdaterLeftOvers, OnlyThisUsersStaleUnlockedDownloadFoldersAreRemoved) {
  enum class Kind { Folder, Empty, Extra, PackageLink, PackageFolder, Locked, File, Link };
  struct Case {
    const char* name;
    Kind kind;
    std::chrono::seconds folder_age;
    std::chrono::seconds package_age;
    bool foreign_owner;
    bool removed;
  };
  using std::chrono::hours;
  using std::chrono::seconds;
  // The rows fix the limit at more than one minute: 61 seconds goes, exactly 60 stays. Folder and
  // package are both looked at, so an hour-old folder whose package was written 5 seconds ago
  // stays. The name must be the prefix and six letters or digits; "ab.def" and a seven-letter
  // ending are left alone.
  const Case cases[] = {
      {"vantorel-update-aB3dE9", Kind::Folder, seconds(61), seconds(61), false, true},
      {"vantorel-update-zZ0000", Kind::Folder, hours(24 * 30), hours(24 * 30), false, true},
      {"vantorel-update-empty0", Kind::Empty, hours(1), hours(1), false, true},  // killed before the package began
      {"vantorel-update-fresh0", Kind::Folder, seconds(59), seconds(59), false, false},  // being made
      {"vantorel-update-minute", Kind::Folder, seconds(60), seconds(60), false, false},  // not older than a minute
      {"vantorel-update-write0", Kind::Folder, hours(1), seconds(5), false, false},  // its package still written
      {"vantorel-update-locked", Kind::Locked, hours(1), hours(1), false, false},   // a running program's
      {"vantorel-update-others", Kind::Folder, hours(1), hours(1), true, false},     // another user's
      {"vantorel-update-extra0", Kind::Extra, hours(1), hours(1), false, false},    // holds more than a package
      {"vantorel-update-plink0", Kind::PackageLink, hours(1), hours(1), false, false},
      {"vantorel-update-pdir00", Kind::PackageFolder, hours(1), hours(1), false, false},
      {"vantorel-update-afile0", Kind::File, hours(1), hours(1), false, false},  // not a folder
      {"vantorel-update-alink0", Kind::Link, hours(1), hours(1), false, false},  // not followed
      {"vantorel-update-toolong", Kind::Folder, hours(1), hours(1), false, false},  // not a name mkdtemp makes
      {"vantorel-update-ab.def", Kind::Folder, hours(1), hours(1), false, false},
      {"vantorel-updates-abcdef", Kind::Folder, hours(1), hours(1), false, false},
      {"other-vantorel-update-abcdef", Kind::Folder, hours(1), hours(1), false, false},
  };
  TempDir tmp;
  TempDir elsewhere;  // what the links point at
  fs::create_directory(elsewhere / "folder");
  write_file(elsewhere / "folder" / "package.tar.gz", "theirs");
  write_file(elsewhere / "file", "theirs");
  // A fixed instant is used for the clock and for the file times, so ages are exact. With the real
  // clock the rows of 59, 60 and 61 seconds would depend on how long the test takes.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1738367999));
  vantorel::core::FakeClock clock(now);
  const auto set_age = [&](const fs::path& path, std::chrono::seconds age) {
    const auto changed = std::chrono::system_clock::to_time_t(now - age);
    const struct timespec times[2] = {{changed, 0}, {changed, 0}};
    // AT_SYMLINK_NOFOLLOW sets the time of a link itself; without it the time of the target would
    // change and the link would stay new.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  // What the links point at is as old as any left-over: following a link
  // would remove it.
  set_age(elsewhere / "folder" / "package.tar.gz", hours(1));
  set_age(elsewhere / "folder", hours(1));
  set_age(elsewhere / "file", hours(1));
  std::vector<int> locks;
  std::vector<bool> checked;
  for (const auto& c : cases) {
    const fs::path path = tmp / c.name;
    const fs::path package = path / "package.tar.gz";
    switch (c.kind) {
      case Kind::Folder:
      case Kind::Locked: fs::create_directory(path); write_file(package, "gz"); break;
      case Kind::Empty: fs::create_directory(path); break;
      case Kind::Extra:
        fs::create_directory(path);
        write_file(package, "gz");
        write_file(path / "notes.txt", "mine");
        // The extra file is made old too, so that its mere presence, and not a recent time, is
        // what keeps the folder.
        set_age(path / "notes.txt", c.package_age);
        break;
      // The link has the package's name and an old target. Neither the folder nor the file it
      // points at may go.
      case Kind::PackageLink: fs::create_directory(path); fs::create_symlink(elsewhere / "file", package); break;
      case Kind::PackageFolder: fs::create_directory(path); fs::create_directory(package); break;
      case Kind::File: write_file(path, "x"); break;
      case Kind::Link: fs::create_symlink(elsewhere / "folder", path); break;
    }
    if (c.kind == Kind::Locked) {
      // flock belongs to the open descriptor, so the descriptors are kept until the checks are
      // done. A lock taken here also stops another open of the same folder within this process,
      // which lets one process play both programs.
      locks.push_back(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(locks.back(), LOCK_EX | LOCK_NB), 0);
    }
    // Only possible with the right to give files away; without it the row is skipped.
    checked.push_back(!c.foreign_owner ||
                      (::lchown(package.c_str(), 65534, 65534) == 0 && ::lchown(path.c_str(), 65534, 65534) == 0));
    if (fs::exists(fs::symlink_status(package))) set_age(package, c.package_age);
    // The folder's time is set last, because creating an entry inside a folder renews its
    // modification time.
    set_age(path, c.folder_age);
  }

  // A row whose owner could not be changed is this user's own stale folder after all.
  const auto skipped = static_cast<std::size_t>(std::count(checked.begin(), checked.end(), false));
  // Three rows are marked as removed. When the owner could not be changed, the foreign row is an
  // ordinary stale folder and goes as well, which makes four.
  EXPECT_EQ(remove_stale_download_folders(clock, tmp.path()), 3u + skipped);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (!checked[i]) continue;
    EXPECT_EQ(fs::exists(fs::symlink_status(tmp / cases[i].name)), !cases[i].removed) << cases[i].name;
  }
  // The refusal is all or nothing: a folder that holds something unexpected keeps its package too
  // and is not half emptied.
  EXPECT_EQ(read_file(tmp / "vantorel-update-extra0" / "package.tar.gz"), "gz");
  EXPECT_EQ(read_file(elsewhere / "folder" / "package.tar.gz"), "theirs");
  EXPECT_EQ(read_file(elsewhere / "file"), "theirs");
  for (int fd : locks) ::close(fd);
}

// At start, the folders that installs ended mid-unpacking left beside the
// program's folder go: a whole unpacked tree of this user's, links in it
// removed and never followed; anything else stays.
TEST(UpdaterLeftOvers, StaleUnpackingFoldersBesideTheProgramAreRemoved) {
  enum class Kind { Tree, Locked, Link, Foreign, Fifo };
  // One age is enough here, that of the top folder; the files of an unpacked tree are given no
  // ages of their own.
  struct Case {
    const char* name;
    Kind kind;
    std::chrono::seconds age;
    bool removed;
  };
  using std::chrono::hours;
  using std::chrono::seconds;
  // The name must be a dot, the program folder's own name, ".update-" and six letters or digits.
  // ".Other.update-abcdef" therefore stays, and so does the row without the leading dot. The limit
  // is the same minute: 61 seconds goes, 59 stays.
  const Case cases[] = {
      {".Vantorel.update-aB3dE9", Kind::Tree, seconds(61), true},
      {".Vantorel.update-old000", Kind::Tree, hours(24 * 30), true},
      {".Vantorel.update-fresh0", Kind::Tree, seconds(59), false},    // being unpacked
      {".Vantorel.update-locked", Kind::Locked, hours(1), false},     // a running install's
      {".Vantorel.update-alink0", Kind::Link, hours(1), false},       // not followed
      {".Vantorel.update-others", Kind::Foreign, hours(1), false},    // holds another user's file
      {".Vantorel.update-afifo0", Kind::Fifo, hours(1), false},       // holds what no package unpacks to
      {".Other.update-abcdef", Kind::Tree, hours(1), false},          // another program's folder
      {".Vantorel.update-toolong", Kind::Tree, hours(1), false},      // not a name mkdtemp makes
      {"Vantorel.update-abcdef", Kind::Tree, hours(1), false},
  };
  TempDir root;
  TempDir elsewhere;  // what the links point at, old enough to be removed
  const fs::path program_dir = root / "Vantorel";
  fs::create_directory(program_dir);
  fs::create_directory(elsewhere / "folder");
  write_file(elsewhere / "folder" / "vantorel", "theirs");
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1738367999));
  vantorel::core::FakeClock clock(now);
  const auto set_age = [&](const fs::path& path, std::chrono::seconds age) {
    const auto changed = std::chrono::system_clock::to_time_t(now - age);
    const struct timespec times[2] = {{changed, 0}, {changed, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  set_age(elsewhere / "folder" / "vantorel", hours(1));
  set_age(elsewhere / "folder", hours(1));
  std::vector<int> locks;
  std::vector<bool> checked;
  for (const auto& c : cases) {
    const fs::path path = root / c.name;
    if (c.kind == Kind::Link) {
      fs::create_symlink(elsewhere / "folder", path);
    } else {
      // An unpacked package: a program, a folder of its files, and links (one out of the tree).
      fs::create_directories(path / "lib");
      write_file(path / "vantorel", "program");
      write_file(path / "lib" / "libmpv.so.2", "library");
      // One link stays inside the tree and the next one leads out of it. Removing the tree must
      // delete both links and leave the outside folder as it is, which is checked at the end.
      fs::create_symlink("libmpv.so.2", path / "lib" / "libmpv.so");
      fs::create_symlink(elsewhere / "folder", path / "outside");
      if (c.kind == Kind::Fifo) {
        ASSERT_EQ(::mkfifo((path / "lib" / "pipe").c_str(), 0600), 0);
      }
    }
    if (c.kind == Kind::Locked) {
      locks.push_back(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(locks.back(), LOCK_EX | LOCK_NB), 0);
    }
    // Only possible with the right to give files away; without it the row is skipped.
    checked.push_back(c.kind != Kind::Foreign || ::lchown((path / "lib" / "libmpv.so.2").c_str(), 65534, 65534) == 0);
    // Set after the tree is complete, as each new entry renews the folder's time. The files inside
    // keep the real time they were made, and the two stale trees must go all the same.
    set_age(path, c.age);
  }

  const auto skipped = static_cast<std::size_t>(std::count(checked.begin(), checked.end(), false));
  // Two rows are marked as removed, and a third goes when the foreign file could not be given away
  // and the tree is entirely this user's.
  EXPECT_EQ(remove_stale_staging_folders(program_dir, clock), 2u + skipped);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (!checked[i]) continue;
    EXPECT_EQ(fs::exists(fs::symlink_status(root / cases[i].name)), !cases[i].removed) << cases[i].name;
  }
  EXPECT_EQ(read_file(elsewhere / "folder" / "vantorel"), "theirs");
  // The lock must protect the content as well as the folder itself, so a file inside is read back.
  EXPECT_EQ(read_file(program_dir.parent_path() / ".Vantorel.update-locked" / "vantorel"), "program");
  EXPECT_TRUE(fs::is_directory(program_dir));
  for (int fd : locks) ::close(fd);
}

// An install unpacks into a folder beside the program's that it holds locked,
// so that no start meanwhile takes it for a left-over.
TEST(UpdaterLeftOvers, TheUnpackingFolderIsLockedWhileInUse) {
  TempDir root;
  const fs::path program_dir = root / "vantorel";
  fs::create_directory(program_dir);
  write_file(program_dir / "vantorel", "old");
  // A tar that reports whether its target folder is locked, then fails the install.
  const fs::path tar = root / "tar";
  // The script drops arguments until the first is -C, which leaves the target folder in $2. `flock
  // -n -x` tries to lock it without waiting: success prints "unlocked", failure prints "locked".
  // Exit code 2 then fails the install, and the printed word comes back in the error message.
  write_file(tar, "#!/bin/sh\nwhile [ \"$1\" != -C ]; do shift; done\n"
                  "flock -n -x \"$2\" true && echo unlocked >&2 || echo locked >&2\nexit 2\n");
  fs::permissions(tar, fs::perms::owner_all);
  InstallTarget target{program_dir, "vantorel", tar};
  // No package.tar.gz exists, and none is needed: the script looks at the target folder alone and
  // does not open the archive.
  auto installed = run_async(install_package(target, root / "package.tar.gz"));
  ASSERT_FALSE(installed.has_value());
  EXPECT_NE(installed.error().message().find("locked"), std::string::npos) << installed.error().message();
  // Both checks are needed, since "unlocked" contains "locked" and would satisfy the first one by
  // itself.
  EXPECT_EQ(installed.error().message().find("unlocked"), std::string::npos) << installed.error().message();
  // The failed install left nothing beside the program.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tar", "vantorel"}));
}

}  // namespace

}  // namespace updater_test
