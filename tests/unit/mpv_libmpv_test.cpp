// Loading libmpv at run time (the fake library stands in for it) and the
// call wrappers' texts and conversions.

#include "services/mpv_player/libmpv.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <filesystem>

#include "core/log.hpp"
#include "services/mpv_player/mpv_calls.hpp"
#include "services/mpv_player/player_manager.hpp"
#include "support/fake_mpv.hpp"
#include "support/test_support.hpp"

namespace mpv_libmpv_test {

namespace {

namespace fs = std::filesystem;
namespace mpv = vantorel::services::mpv_player;
using vantorel::test::CapturingSink;
using vantorel::test::FakeMpv;

// A search that finds nothing on the system, so only the given folders count.
mpv::LibmpvSearch isolated_search() {
  mpv::LibmpvSearch search;
  search.system_dirs = {};
  // The bare file name is still tried after the folders, so emptying the system folders isn't
  // enough: this name has to be one the dynamic loader can't find either. Tests that set the real
  // name again rely on an earlier folder ending the search.
  search.file_name = "libmpv-not-installed.so.2";
  return search;
}

// Fixes the complete order, since the first copy that loads wins. The folders of the executable
// and of the resources each come with a resources folder below them, the development folders
// follow, then the system folders, and the bare name is last.
TEST(MpvLibmpvLoading, CandidatesFollowTheSearchOrderAndLeaveOutUnknownFolders) {
  mpv::LibmpvSearch search;
  search.exe_dir = "/opt/vantorel/bin";
  search.resource_dir = "/opt/vantorel/share/vantorel";
  search.current_dir = "/home/dev/vantorel";
  search.development = true;
  std::vector<std::string> got;
  for (const auto& p : mpv::libmpv_candidates(search)) got.push_back(p.string());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "/opt/vantorel/bin/libmpv.so.2", "/opt/vantorel/bin/resources/libmpv.so.2",
                     "/opt/vantorel/share/vantorel/libmpv.so.2", "/opt/vantorel/share/vantorel/resources/libmpv.so.2",
                     "/home/dev/vantorel/src/resources/libmpv.so.2", "/home/dev/vantorel/resources/libmpv.so.2",
                     "/home/dev/vantorel/libmpv.so.2", "/usr/lib/x86_64-linux-gnu/libmpv.so.2",
                     "/usr/local/lib/libmpv.so.2", "libmpv.so.2"}));

  // Release builds never look in the current directory; unknown folders drop out.
  search.development = false;
  // With development off, the current directory is still set but adds nothing, while the two reset
  // folders drop out with their resources folders. Ten candidates shrink to three.
  search.exe_dir.reset();
  search.resource_dir.reset();
  got.clear();
  for (const auto& p : mpv::libmpv_candidates(search)) got.push_back(p.string());
  EXPECT_EQ(got, (std::vector<std::string>{"/usr/lib/x86_64-linux-gnu/libmpv.so.2", "/usr/local/lib/libmpv.so.2",
                                           "libmpv.so.2"}));
}

TEST(MpvLibmpvLoading, LoadsTheCopyBesideTheExecutableAndLogsItsPath) {
  // The sink has to exist before the load, as the line checked at the end is written during it.
  CapturingSink sink;
  FakeMpv fake;
  auto search = isolated_search();
  search.file_name = "libmpv.so.2";
  search.exe_dir = FakeMpv::dir();
  auto lib = mpv::load_libmpv(search);
  ASSERT_TRUE(lib) << lib.error().display_text();
  EXPECT_EQ((*lib)->loaded_from(), FakeMpv::path());
  EXPECT_NE((*lib)->render_context_report_swap, nullptr);
  // The library answers through the table: it is the fake.
  mpv_handle* ctx = (*lib)->create();
  ASSERT_NE(ctx, nullptr);
  (*lib)->terminate_destroy(ctx);
  // The complete call list is compared, which also shows that loading by itself calls neither of
  // these functions.
  EXPECT_EQ(fake.state().calls_copy(), (std::vector<std::string>{"create", "terminate_destroy"}));
  ASSERT_FALSE(sink.lines().empty());
  EXPECT_EQ(sink.lines().back().message, "libmpv başarıyla yüklendi: " + FakeMpv::path());
  EXPECT_EQ(sink.lines().back().target, "vantorel_lib::services::mpv_player");
}

TEST(MpvLibmpvLoading, NothingFoundNamesTheAdviceAndTheBareNamesLoaderFailure) {
  auto search = isolated_search();
  search.exe_dir = "/nonexistent/folder";  // skipped: leaves no failure text of its own
  auto lib = mpv::load_libmpv(search);
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().kind(), vantorel::core::AppError::Kind::PlayerNotFound);
  const std::string text = lib.error().message();
  // The expected text stops where the dynamic loader's own words begin, because these differ
  // between systems.
  const std::string head =
      "libmpv-not-installed.so.2 bulunamadı. Debian'da “libmpv2” paketini kurun (sudo apt install libmpv2) ya da "
      "dosyayı programın yanındaki 'resources' klasörüne koyun. Son hata: libmpv-not-installed.so.2 (dlopen failed: ";
  // Comparing a prefix of equal length, rather than asking for a match, lets a failure print both
  // texts.
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  EXPECT_EQ(text.find("/nonexistent"), std::string::npos) << text;
}

TEST(MpvLibmpvLoading, AFileThatIsNotALibraryIsTheLastFailureWhenNothingElseLoads) {
  vantorel::test::TempDir temp;
  const fs::path dir = temp.path();
  // The file exists under the searched name, so this candidate isn't skipped like a missing one:
  // the loader opens it and rejects it.
  vantorel::test::write_file(dir / "libmpv-not-installed.so.2", "not a library");
  auto search = isolated_search();
  search.exe_dir = dir;
  auto lib = mpv::load_libmpv(search);
  ASSERT_FALSE(lib);
  // The bare name was tried after the broken copy and is the last failure.
  EXPECT_NE(lib.error().message().find("Son hata: libmpv-not-installed.so.2 (dlopen failed"), std::string::npos);
}

TEST(MpvLibmpvLoading, ALibraryWithoutOneEntryPointIsReleasedAndNamed) {
  FakeMpv fake("incomplete");
  auto search = isolated_search();
  search.file_name = "libmpv.so.2";
  search.exe_dir = FakeMpv::dir("incomplete");
  // A complete library waits in the next folder. If the search went on after the missing symbol,
  // the load would succeed and the assertion below would fail.
  search.resource_dir = FakeMpv::dir("full");  // never reached: a symbol failure ends the search
  auto lib = mpv::load_libmpv(search);
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().kind(), vantorel::core::AppError::Kind::PlayerNotFound);
  const std::string text = lib.error().message();
  // Searching backwards from position 0 can match only at the start, so this tests a prefix; the
  // loader's own words follow it.
  EXPECT_EQ(text.rfind("libmpv sembol hatası (mpv_request_log_messages): dlsym failed: ", 0), 0u) << text;
}

// The three requests go through one manager while the folder changes under it: empty at first,
// then with a copy of the library, then empty again. A failure must not be remembered, and a
// success must be.
TEST(MpvLibmpvLoading, TheManagerSearchesAgainAfterAFailureAndCachesASuccess) {
  FakeMpv fake;
  vantorel::test::TempDir temp;
  const fs::path dir = temp.path();
  mpv::MpvPlayerManager manager(std::this_thread::get_id());
  auto search = isolated_search();  // a file name the loader's own search never finds
  search.exe_dir = dir;
  manager.set_libmpv_search(search);
  // The folder is still empty, so this request has to fail; it is the failure that the next one
  // must not inherit.
  ASSERT_FALSE(manager.libmpv());

  fs::copy_file(FakeMpv::path(), dir / search.file_name);
  auto first = manager.libmpv();
  ASSERT_TRUE(first) << first.error().display_text();
  EXPECT_EQ((*first)->loaded_from(), (dir / search.file_name).string());
  // With the file gone, the next request can't find it by searching and has to be answered from
  // what is already held.
  fs::remove(dir / search.file_name);
  auto second = manager.libmpv();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
}

// Once loaded, the library stays loaded for the rest of the process: when the
// last holder lets go (the last slot stopped, the manager gone) the module is
// still mapped, and the next load gets the same library without opening the
// file again (it is no longer there to open).
TEST(MpvLibmpvLoading, ALoadedLibraryStaysLoadedAndLaterLoadsDoNotOpenItAgain) {
  CapturingSink sink;
  vantorel::test::TempDir temp;
  const fs::path dir = temp.path();
  auto search = isolated_search();
  search.exe_dir = dir;
  // A copy has its own identity for the dynamic loader. Opening the fake's usual path could find
  // it still mapped by another test, and the check below would then prove nothing.
  const fs::path copy = dir / search.file_name;  // a file no one else in the process has open
  fs::copy_file(FakeMpv::path(), copy);

  // Kept as a bare pointer on purpose: a shared one would itself hold the library and hide what
  // happens when the last reference goes. It is only compared, never followed.
  const mpv::MpvLib* first = nullptr;
  {
    auto manager = std::make_unique<mpv::MpvPlayerManager>(std::this_thread::get_id());
    manager->set_libmpv_search(search);
    auto lib = manager->libmpv();
    ASSERT_TRUE(lib) << lib.error().display_text();
    first = lib->get();
  }  // every reference dropped
  // RTLD_NOLOAD opens nothing new: it gives a handle if the module is already mapped and null
  // otherwise, so the question doesn't change the answer.
  void* resident = dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(resident, nullptr) << "the library was closed when its last holder let go";
  // The successful query added a reference, which is given back here so that the test doesn't keep
  // the module loaded itself.
  if (resident != nullptr) dlclose(resident);

  fs::remove(copy);
  // Each round uses a new manager, so the answer can't come from one manager's own cache. The file
  // has been removed, and the table must still be at the same address.
  for (int load = 0; load < 2; ++load) {
    mpv::MpvPlayerManager manager(std::this_thread::get_id());
    manager.set_libmpv_search(search);
    auto lib = manager.libmpv();
    ASSERT_TRUE(lib) << "load " << load << ": " << lib.error().display_text();
    EXPECT_EQ(lib->get(), first) << "load " << load;
  }
  int loaded_lines = 0;
  // Each comparison adds 0 or 1. Three managers got the library, yet the load is logged once,
  // because the later two didn't open it.
  for (const auto& line : sink.lines()) loaded_lines += line.message.starts_with("libmpv başarıyla yüklendi: ");
  EXPECT_EQ(loaded_lines, 1);
}

// ---- the call wrappers ----

class MpvCalls : public testing::Test {
 protected:
  // Creating the player is itself recorded, so the list is cleared afterwards; tests can then
  // expect only their own calls, or none.
  void SetUp() override {
    lib_ = fake_.lib();
    ctx_ = lib_->create();
    fake_.state().clear_calls();
  }
  void TearDown() override { lib_->terminate_destroy(ctx_); }
  // Makes the fake answer one call with an error code and accept the others with 0. The text must
  // equal the whole recorded call, such as "flag pause=yes". A new rule replaces the one before,
  // and the lambda keeps its own copy of the text because it outlives this function. The lock is
  // needed because the state is shared with the fake.
  void refuse(std::string call, int code) {
    std::lock_guard lock(fake_.state().mutex);
    fake_.state().refuse = [call, code](std::string_view c) { return c == call ? code : 0; };
  }

  // Declared first and so destroyed last: the function table below is released while the fake
  // still exists.
  FakeMpv fake_;
  std::shared_ptr<const mpv::MpvLib> lib_;
  mpv_handle* ctx_ = nullptr;
};

TEST_F(MpvCalls, CommandsPassEveryArgumentInOrder) {
  ASSERT_TRUE(mpv::run_mpv_command(*lib_, ctx_, {"seek", "12.300", "absolute"}));
  EXPECT_EQ(fake_.state().commands_copy().back(), (std::vector<std::string>{"seek", "12.300", "absolute"}));
  // An empty value is a real setting and has to be passed on; the recorded call ends right after
  // the equals sign.
  ASSERT_TRUE(mpv::set_property_string(*lib_, ctx_, "demuxer-lavf-format", ""));
  EXPECT_EQ(fake_.state().calls_copy().back(), "property demuxer-lavf-format=");
}

TEST_F(MpvCalls, TextsWithNulBytesAreRefusedBeforeAnyCall) {
  using namespace std::string_literals;
  struct Case {
    vantorel::core::Result<void> result;
    std::string text;
  };
  // The calls run while this array is built, before the first check. The s suffix matters: a plain
  // literal would end at the NUL, and "v\0o" would arrive as a harmless "v". A bad name is quoted
  // whole, NUL included, while a bad value is reported by the name of its option or property.
  Case cases[] = {
      {mpv::set_option_string(*lib_, ctx_, "v\0o"s, "x"), "Geçersiz mpv seçenek adı: v\0o"s},
      {mpv::set_option_string(*lib_, ctx_, "vo", "x\0"s), "Geçersiz mpv seçenek değeri: vo"},
      {mpv::set_property_string(*lib_, ctx_, "a\0"s, "x"), "Geçersiz mpv özellik adı: a\0"s},
      {mpv::set_property_string(*lib_, ctx_, "title", "\0"s), "Geçersiz mpv özellik değeri: title"},
      {mpv::set_property_double(*lib_, ctx_, "sp\0eed"s, 1.0), "Geçersiz mpv özellik adı: sp\0eed"s},
      {mpv::set_property_flag(*lib_, ctx_, "pa\0use"s, true), "Geçersiz mpv özellik adı: pa\0use"s},
      {mpv::run_mpv_command(*lib_, ctx_, {"loadfile", "a\0b"s}), "mpv komut argümanı geçersiz"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result) << c.text;
    EXPECT_EQ(c.result.error().kind(), vantorel::core::AppError::Kind::InvalidInput);
    EXPECT_EQ(c.result.error().message(), c.text);
  }
  // Checked after the cases have run: an empty list shows that each text was refused before libmpv
  // was reached.
  EXPECT_TRUE(fake_.state().calls_copy().empty());
}

TEST_F(MpvCalls, RefusalsCarryTheNameAndLibmpvsText) {
  refuse("option vo=libmpv", MPV_ERROR_OPTION_FORMAT);
  auto r = mpv::set_option_string(*lib_, ctx_, "vo", "libmpv");
  ASSERT_FALSE(r);
  // display_text() puts the error kind's own text in front, whereas message(), used in the checks
  // below, starts with the wrapper's sentence.
  EXPECT_EQ(r.error().display_text(),
            "Bilinmeyen sistem hatası: mpv seçenek 'vo' ayarlanamadı: seçenek bu biçimde ayarlanamaz");
  refuse("property start=none", MPV_ERROR_LOADING_FAILED);
  EXPECT_EQ(mpv::set_property_string(*lib_, ctx_, "start", "none").error().message(),
            "mpv özellik 'start' ayarlanamadı: akış yüklenemedi");
  // The number is part of the recorded call, so it has to be written as the fake formats it. The
  // code -77 is one libmpv doesn't define, which makes the text fall back to the number.
  refuse("double speed=1.04", -77);
  EXPECT_EQ(mpv::set_property_double(*lib_, ctx_, "speed", 1.04).error().message(),
            "mpv double 'speed' ayarlanamadı: mpv hata kodu -77");
  refuse("flag pause=yes", -77);
  EXPECT_EQ(mpv::set_property_flag(*lib_, ctx_, "pause", true).error().message(),
            "mpv flag 'pause' ayarlanamadı: mpv hata kodu -77");
  // The rule needs the complete command joined by spaces, but the message names only the command
  // itself and not its arguments.
  refuse("command loadfile x replace", MPV_ERROR_LOADING_FAILED);
  EXPECT_EQ(mpv::run_mpv_command(*lib_, ctx_, {"loadfile", "x", "replace"}).error().message(),
            "mpv komutu 'loadfile' başarısız: akış yüklenemedi");
}

// What the user reads is Turkish for every code libmpv defines; libmpv's own
// English text is kept for the log.
TEST_F(MpvCalls, EveryLibmpvErrorCodeHasATurkishTextAndTheLogKeepsLibmpvsOwn) {
  const std::vector<std::pair<int, std::string>> cases = {
      {MPV_ERROR_SUCCESS, "ayrıntı verilmedi"},
      {MPV_ERROR_EVENT_QUEUE_FULL, "olay kuyruğu dolu"},
      {MPV_ERROR_NOMEM, "bellek ayrılamadı"},
      {MPV_ERROR_UNINITIALIZED, "oynatıcı çekirdeği hazır değil"},
      {MPV_ERROR_INVALID_PARAMETER, "geçersiz parametre"},
      {MPV_ERROR_OPTION_NOT_FOUND, "seçenek bulunamadı"},
      {MPV_ERROR_OPTION_FORMAT, "seçenek bu biçimde ayarlanamaz"},
      {MPV_ERROR_OPTION_ERROR, "seçenek ayarlanırken hata oluştu"},
      {MPV_ERROR_PROPERTY_NOT_FOUND, "özellik bulunamadı"},
      {MPV_ERROR_PROPERTY_FORMAT, "özellik bu biçimde okunamaz"},
      {MPV_ERROR_PROPERTY_UNAVAILABLE, "özellik şu an kullanılamıyor"},
      {MPV_ERROR_PROPERTY_ERROR, "özelliğe erişilirken hata oluştu"},
      {MPV_ERROR_COMMAND, "komut çalıştırılamadı"},
      {MPV_ERROR_LOADING_FAILED, "akış yüklenemedi"},
      {MPV_ERROR_AO_INIT_FAILED, "ses çıkışı başlatılamadı"},
      {MPV_ERROR_VO_INIT_FAILED, "görüntü çıkışı başlatılamadı"},
      {MPV_ERROR_NOTHING_TO_PLAY, "oynatılacak ses ya da görüntü verisi yok"},
      {MPV_ERROR_UNKNOWN_FORMAT, "akış biçimi tanınmadı"},
      {MPV_ERROR_UNSUPPORTED, "desteklenmiyor"},
      {MPV_ERROR_NOT_IMPLEMENTED, "işlem desteklenmiyor"},
      {MPV_ERROR_GENERIC, "oynatıcıda bilinmeyen bir hata oluştu"},
      // Codes libmpv does not define (a newer one, a positive one): the code itself.
      {-21, "mpv hata kodu -21"},
      {-99, "mpv hata kodu -99"},
      {1, "mpv hata kodu 1"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(mpv::mpv_error_text(code), text) << code;
    // The two functions have to agree: where no reason is known, the text is the numbered
    // fallback. A code added to only one of them fails here.
    EXPECT_EQ(mpv::mpv_error_reason(code).has_value(), !text.starts_with("mpv hata kodu")) << code;
  }
  // This text comes from the library's own function. For a code it doesn't know, the numbered
  // fallback is used here as well.
  EXPECT_EQ(mpv::libmpv_error_text(*lib_, MPV_ERROR_LOADING_FAILED), "loading failed");
  EXPECT_EQ(mpv::libmpv_error_text(*lib_, -99), "mpv hata kodu -99");
}

TEST_F(MpvCalls, ReadsArePresentOnlyWhenLibmpvAnswersWithAFiniteValue) {
  auto& s = fake_.state();
  s.set_number("time-pos", 12.5);
  // The library answers this read successfully, but with a value that isn't a number; the wrapper
  // has to treat it like an absent one so that it doesn't spread into calculations.
  s.set_number("duration", std::nan(""));
  s.set_number("height", 1080);
  s.set_text("current-vo", "gpu\xff");
  EXPECT_EQ(mpv::read_double(*lib_, ctx_, "time-pos"), std::optional<double>(12.5));
  EXPECT_FALSE(mpv::read_double(*lib_, ctx_, "duration").has_value());
  EXPECT_FALSE(mpv::read_double(*lib_, ctx_, "missing").has_value());
  EXPECT_EQ(mpv::read_int64(*lib_, ctx_, "height"), std::optional<std::int64_t>(1080));
  // The same number is read in two forms: 1080 as an integer, and as a flag, where a value other
  // than 0 counts as true.
  EXPECT_EQ(mpv::read_flag(*lib_, ctx_, "height"), std::optional<bool>(true));
  // The byte FF can't occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD. The
  // valid part of the text before it is kept.
  EXPECT_EQ(mpv::get_property_string(*lib_, ctx_, "current-vo"), std::optional<std::string>("gpu\xEF\xBF\xBD"));
  // This property was never set in the fake, so the read gives no value rather than an empty text.
  EXPECT_FALSE(mpv::get_property_string(*lib_, ctx_, "hwdec-current").has_value());
}

}  // namespace

}  // namespace mpv_libmpv_test
