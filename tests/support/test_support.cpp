/*
 * Ties a temporary folder, environment variables and the log sink to a test's scope, and adds
 * file, encoding and time-limit helpers. The environment and the sink belong to the whole process,
 * so overlapping ScopedEnv objects for one name must end in reverse order. A second CapturingSink
 * displaces the first, and when either one ends the sink is cleared, not handed back to the other.
 */
#include "support/test_support.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vantorel::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantorel-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer, and
  // path_ is taken after the call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  // Copied before the variable changes, because setenv may invalidate the pointer getenv gave. An
  // unset variable leaves old_ empty, which tells it from one set to an empty string.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedTimeZone::ScopedTimeZone(const char* tz) : env_("TZ", std::string(tz)) { ::tzset(); }
ScopedTimeZone::~ScopedTimeZone() { ::tzset(); }

CapturingSink::CapturingSink() { core::log::replace_for_tests(this, core::log::Level::Info); }
CapturingSink::~CapturingSink() { core::log::replace_for_tests(nullptr, core::log::Level::Info); }

bool CapturingSink::enabled(core::log::Level level, std::string_view) const {
  return static_cast<int>(level) <= static_cast<int>(core::log::Level::Info);
}

void CapturingSink::log(core::log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(mutex_);
  lines_.push_back({level, std::string(target), std::string(message)});
}

std::vector<LoggedLine> CapturingSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // A plain char may be negative, which would index before the table: byte 0xC3 has to give 'c'
    // and '3'.
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // The length macro counts the terminating NUL: three bytes need 5, of which 4 remain.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void run_with_time_limit(std::chrono::milliseconds limit, const std::string& what, std::function<void()> fn) {
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  std::thread runner([finished, fn = std::move(fn)] {
    fn();
    finished->set_value();
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish within %lld ms\n", what.c_str(), static_cast<long long>(limit.count()));
    std::fflush(stderr);
    // A joinable std::thread may not be destroyed and join would wait on the hang, so the process
    // ends here without running destructors.
    std::_Exit(1);
  }
  runner.join();
}

}  // namespace vantorel::test
