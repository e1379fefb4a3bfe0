#pragma once

// The fake curl program (tests/fixtures/fake_curl.sh) in a private folder:
// scripted answers in, recorded runs out. Point KickEnvironment::curl_program
// at program().

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.hpp"

namespace vantorel::test {

class FakeCurl {
 public:
  FakeCurl();

  const std::filesystem::path& program() const { return program_; }

  // Standard output and exit code of every run, or of run `run` only (from 1).
  void set_stdout(const std::string& bytes, std::optional<int> run = std::nullopt);
  void set_exit(int code, std::optional<int> run = std::nullopt);
  // Answer of a single run whose last argument is `url`.
  void set_url_answer(std::string_view url, const std::string& stdout_bytes, int exit_code = 0);
  // What a batch run writes to the "-o" file of `url`.
  void set_batch_body(std::string_view url, const std::string& body);
  // Forgets that body: a batch run then writes nothing for `url`.
  void clear_batch_body(std::string_view url);
  // Runs without "-o" wait until release() once this is on.
  void hold_single_runs();
  // Runs with "-o" write their files, then wait until release() once this is on.
  void hold_batch_runs();
  void release();

  int runs() const;
  std::vector<std::string> args(int run) const;
  std::string stdin_of(int run) const;
  // For every held run, the number of held runs going at its start.
  std::vector<int> in_flight_counts() const;

  static std::string key(std::string_view url);

 private:
  TempDir dir_;
  std::filesystem::path program_;
  std::filesystem::path log_;
  std::filesystem::path script_;
};

}  // namespace vantorel::test
