/*
 * Steers and observes the fake program purely through files: the setters write answers and gates
 * under script/, and the readers parse what is under log/ at the moment of the call. Nothing is
 * cached in the object, and per-URL files get their names from key().
 */
#include "support/fake_curl.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vantorel::test {

namespace {

std::filesystem::path fixture_script() {
  if (const char* data = std::getenv("VANTOREL_TEST_DATA"); data != nullptr && *data != '\0') {
    return std::filesystem::path(data) / "fake_curl.sh";
  }
  // Two steps up from this source file lead from tests/support to tests, then down into fixtures.
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "fake_curl.sh";
}

}  // namespace

FakeCurl::FakeCurl() : log_(dir_ / "log"), script_(dir_ / "script") {
  std::filesystem::create_directories(log_);
  std::filesystem::create_directories(script_ / "url");
  std::filesystem::create_directories(script_ / "body");
  // A private copy: the run needs no executable bit in the source tree, and
  // the script finds its log and script folders beside itself.
  program_ = dir_ / "curl";
  // Throws when the fixture is missing, so a wrong data folder shows up at construction.
  std::filesystem::copy_file(fixture_script(), program_);
  std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
}

void FakeCurl::set_stdout(const std::string& bytes, std::optional<int> run) {
  // Run 2 writes "stdout.2"; without a run number the name is plain "stdout".
  write_file(script_ / (run ? "stdout." + std::to_string(*run) : std::string("stdout")), bytes);
}

void FakeCurl::set_exit(int code, std::optional<int> run) {
  write_file(script_ / (run ? "exit." + std::to_string(*run) : std::string("exit")), std::to_string(code));
}

void FakeCurl::set_url_answer(std::string_view url, const std::string& stdout_bytes, int exit_code) {
  write_file(script_ / "url" / (key(url) + ".out"), stdout_bytes);
  // Written even for the default 0, so a later call replaces an earlier failure code.
  write_file(script_ / "url" / (key(url) + ".exit"), std::to_string(exit_code));
}

void FakeCurl::set_batch_body(std::string_view url, const std::string& body) {
  write_file(script_ / "body" / key(url), body);
}

void FakeCurl::clear_batch_body(std::string_view url) {
  std::error_code ec;
  // The error code overload keeps clearing a body that was never set from throwing.
  std::filesystem::remove(script_ / "body" / key(url), ec);
}

void FakeCurl::hold_single_runs() { write_file(script_ / "gate", ""); }
void FakeCurl::hold_batch_runs() { write_file(script_ / "batch_gate", ""); }
// No method removes the gate or release files, so they last as long as the folder.
void FakeCurl::release() { write_file(script_ / "release", ""); }

int FakeCurl::runs() const {
  const std::string count = read_file(log_ / "count");
  // Empty text counts as no runs, because stoi would throw on it.
  return count.empty() ? 0 : std::stoi(count);
}

std::vector<std::string> FakeCurl::args(int run) const {
  const std::string raw = read_file(log_ / ("args." + std::to_string(run)));
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Each argument ends with a NUL: "-o\0x\0" gives two. Empty arguments are kept, and bytes
    // after the last NUL are dropped.
    if (raw[i] == '\0') {
      out.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string FakeCurl::stdin_of(int run) const { return read_file(log_ / ("stdin." + std::to_string(run))); }

std::vector<int> FakeCurl::in_flight_counts() const {
  std::istringstream in(read_file(log_ / "inflight"));
  std::vector<int> out;
  for (int value; in >> value;) out.push_back(value);
  return out;
}

std::string FakeCurl::key(std::string_view url) {
  std::string out(url);
  for (char& c : out) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) c = '_';
  }
  return out;
}

}  // namespace vantorel::test
