/*
 * Checks the order of system calls in an atomic file write, which decides what survives a crash. A
 * recorder passes the calls on to the real ones, notes each by file name and can make the first
 * renames fail. The expected path is to write and sync a temporary file, close it, rename it over
 * the target and then sync the folder, with one more try after a failed rename.
 */
#include "core/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <map>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "support/test_support.hpp"

namespace file_io_test {

namespace fs = std::filesystem;
using vantorel::core::AtomicWriteFailure;
using vantorel::core::FakeClock;
using vantorel::core::FileCalls;
using vantorel::core::write_file_atomically;
using vantorel::test::read_file;
using vantorel::test::TempDir;

namespace {

// The real calls, each written down by the name of the file it works on;
// the first `failing_renames` renames fail with EBUSY without being tried.
class RecordingCalls final : public FileCalls {
 public:
  explicit RecordingCalls(const fs::path& dir, int failing_renames) : dir_(dir), failing_renames_(failing_renames) {}

  int open(const char* path, int flags, mode_t mode) const override {
    // The call comes before the note because the name is stored under the descriptor it returns. A
    // later open that gets the same number again overwrites the old name, so notes follow the file
    // now open.
    const int fd = FileCalls::open(path, flags, mode);
    names_[fd] = name_of(path);
    note("open " + names_[fd]);
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t size) const override {
    note("write " + names_[fd]);
    return FileCalls::write(fd, data, size);
  }
  int fsync(int fd) const override {
    note("fsync " + names_[fd]);
    return FileCalls::fsync(fd);
  }
  int close(int fd) const override {
    note("close " + names_[fd]);
    return FileCalls::close(fd);
  }
  int rename(const char* from, const char* to) const override {
    // Noted before the failure is decided, so a refused try also appears in the list.
    note("rename " + name_of(from) + " " + name_of(to));
    if (failing_renames_ > 0) {
      --failing_renames_;
      errno = EBUSY;
      return -1;
    }
    return FileCalls::rename(from, to);
  }

  std::vector<std::string> calls() const { return calls_; }

 private:
  // The folder gets a fixed name because the path of a TempDir differs from run to run and could
  // not stand in an expected list.
  std::string name_of(const fs::path& path) const { return path == dir_ ? "<folder>" : path.filename().string(); }
  void note(std::string call) const { calls_.push_back(std::move(call)); }

  fs::path dir_;
  // The overridden calls are const, so the state they change has to be mutable.
  mutable int failing_renames_;
  mutable std::map<int, std::string> names_;
  mutable std::vector<std::string> calls_;
};

}  // namespace

TEST(AtomicWrite, SyncsTheDataBeforeTheRenameAndTheFolderAfterIt) {
  struct Case {
    int failing_renames;
    bool written;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> temporary = {"open config.tmp", "write config.tmp", "fsync config.tmp",
                                              "close config.tmp"};
  const std::string rename = "rename config.tmp config.json";
  const std::vector<std::string> folder = {"open <folder>", "fsync <folder>", "close <folder>"};
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // The number of failing renames picks the outcome: with 1 the second try succeeds, with 2 both
  // tries are used up and the write is reported as failed. There is no third try.
  const Case cases[] = {
      {0, true, join({temporary, {rename}, folder})},
      {1, true, join({temporary, {rename, rename}, folder})},
      // Nothing was renamed, so there is nothing for the folder to keep.
      {2, false, join({temporary, {rename, rename}})},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeClock clock;
    const fs::path target = dir / "config.json";
    // Each case gets its own folder and recorder, so neither files nor notes carry over.
    RecordingCalls calls(dir.path(), c.failing_renames);
    auto written = write_file_atomically(target, dir / "config.tmp", "{}", std::chrono::milliseconds(50), clock, calls);
    EXPECT_EQ(written.has_value(), c.written) << c.failing_renames;
    EXPECT_EQ(calls.calls(), c.calls) << c.failing_renames;
    if (c.written) {
      EXPECT_EQ(read_file(target), "{}");
    } else {
      EXPECT_EQ(written.error().stage, AtomicWriteFailure::Stage::Rename);
      EXPECT_EQ(written.error().error, std::errc::device_or_resource_busy);
      // The temporary file must not stay behind after a failure. Its removal is missing from the
      // expected calls because the recorder notes open, write, fsync, close and rename alone.
      EXPECT_FALSE(fs::exists(dir / "config.tmp"));
    }
  }
}

}  // namespace file_io_test
