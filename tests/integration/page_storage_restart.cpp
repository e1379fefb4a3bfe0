// What the page keeps in its local storage (the chat panel's width, font size
// and floating box, the recently used emotes) outlives the program: under a
// real X server (xvfb-run) the program starts with a fresh private data folder,
// the page stores the four keys, the program quits through its own exit steps
// (SIGTERM), a second start with the same folder reads the same values back,
// and the storage file (0600 at most, in 0700 folders) lies in the private
// folder the program keeps WebKit's data in.
//
// Each start is a process of its own: this program runs itself once per start.
//
// Usage: page_storage_restart

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/run.hpp"
#include "checks.hpp"
#include "page_script.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/gtk/gtk_shell.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vantorel::platform::gtk::GtkShell;
using vantorel::test::integration::check;
using vantorel::test::integration::evaluate;

// The page's keys with values it keeps as they are.
const std::vector<std::pair<std::string, std::string>> kStored = {
    {"vntr_chat_width", "420"},
    {"vntr_chat_font_size", "16"},
    {"vntr_fs_chat_rect", R"({"x":120,"y":80,"width":360,"height":420})"},
    {"vntr_recent_emotes", R"(["37226","39251","1730762"])"},
};

nlohmann::json key_names() {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& [key, value] : kStored) names.push_back(key);
  return names;
}

nlohmann::json stored_values() {
  nlohmann::json values = nlohmann::json::array();
  for (const auto& [key, value] : kStored) values.push_back(value);
  return values;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// First start: the keys are not there yet; the page stores them and the
// program is asked to quit right after, as the system asks it to.
void write_keys(GtkShell& shell) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& [key, value] : kStored) entries.push_back({key, value});
  const std::string script = "(() => { const keys = " + key_names().dump() + ";" +
                             " const before = keys.map(k => localStorage.getItem(k));"
                             " for (const [k, v] of " + entries.dump() + ") localStorage.setItem(k, v);"
                             " return { origin: location.origin, before, after: keys.map(k => localStorage.getItem(k)) }; })()";
  evaluate(shell, script, [](std::string text) {
    const auto answer = nlohmann::json::parse(text, nullptr, false);
    const bool is_object = answer.is_object();
    check(is_object, "first start: the page's script ran: " + text);
    if (is_object) {
      const nlohmann::json nothing = nlohmann::json::array({nullptr, nullptr, nullptr, nullptr});
      check(answer.value("before", nlohmann::json()) == nothing,
            "first start: the fresh folder holds none of the keys: " + answer.value("before", nlohmann::json()).dump());
      check(answer.value("after", nlohmann::json()) == stored_values(),
            "first start: the page stored the four keys (origin " + answer.value("origin", std::string("?")) + ")");
    }
    ::kill(::getpid(), SIGTERM);
  });
}

// Second start: the page finds the same values.
void read_keys(GtkShell& shell) {
  const std::string script = "(() => " + key_names().dump() + ".map(k => localStorage.getItem(k)))()";
  evaluate(shell, script, [&shell](std::string text) {
    const auto values = nlohmann::json::parse(text, nullptr, false);
    check(values == stored_values(), "second start: the page reads the four values back: " + text);
    shell.exit(0);
  });
}

// One start of the program in this process; `phase` is "write" or "read".
int run_phase(std::string_view phase) {
  g_timeout_add_seconds(60, +[](gpointer) -> gboolean {
    check(false, "the start finished within 60 s");
    std::exit(1);
  }, nullptr);
  vantorel::platform::gtk::GtkDesktop desktop;
  vantorel::app::RunOptions options;
  options.on_page_ready = [&desktop, phase](vantorel::platform::Shell&) {
    if (phase == "write") {
      write_keys(desktop.gtk_shell());
    } else {
      read_keys(desktop.gtk_shell());
    }
  };
  const int code = vantorel::app::run(desktop, options);
  check(code == 0, std::string(phase == "write" ? "first" : "second") + " start: the program ended with exit code 0");
  return vantorel::test::integration::summary();
}

// Starts this program for one phase and waits for it; true when all its checks passed.
bool start_phase(const std::string& self, const char* phase) {
  std::printf("-- %s start\n", phase == std::string_view("write") ? "first" : "second");
  std::fflush(stdout);
  std::string phase_arg = phase;
  std::string self_arg = self;
  char* argv[] = {self_arg.data(), phase_arg.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The storage files WebKit keeps for the page's origin.
std::vector<fs::path> local_storage_files(const fs::path& webkit_data) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(webkit_data, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (it->is_regular_file(ec) && name.find("localstorage") != std::string::npos) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());  // the database before its -shm and -wal
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) return run_phase(argv[1]);

  std::string root = (fs::temp_directory_path() / "vantorel-storage-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) return 2;
  const fs::path dir = root;
  for (const char* sub : {"data", "cache", "config", "runtime", "home"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  setenv("HOME", (dir / "home").c_str(), 1);  // desktop shortcuts stay inside the test folder
  // Give up instead of hanging: each start has its own limit, this is the last resort.
  ::alarm(170);

  const std::string self = fs::canonical("/proc/self/exe").string();
  check(start_phase(self, "write"), "first start: every check passed and the program quit");
  const fs::path webkit_data = dir / "data" / "Vantorel" / "webkit" / "data";
  // The storage file and its folder are the user's alone, as is the folder
  // the program hands WebKit and each folder above it.
  const auto files = local_storage_files(webkit_data);
  check(!files.empty(), "the page's local storage has a file below " + webkit_data.string() + " (" +
                            (files.empty() ? std::string("none")
                                           : files.front().lexically_relative(webkit_data).string() + ", its folder " +
                                                 octal(mode_of(files.front().parent_path()))) +
                            ")");
  for (const fs::path& file : files) {
    const unsigned mode = mode_of(file);
    check((mode & 077) == 0, "the storage file " + file.lexically_relative(webkit_data).string() +
                                 " is the user's alone (" + octal(mode) + ")");
  }
  std::vector<fs::path> folders = {webkit_data, webkit_data.parent_path(), webkit_data.parent_path().parent_path()};
  if (!files.empty()) folders.insert(folders.begin(), files.front().parent_path());
  for (const fs::path& folder : folders) {
    const unsigned mode = mode_of(folder);
    check(mode == 0700, "the storage file's folder " + folder.lexically_relative(dir / "data").string() +
                            " is private (" + octal(mode) + ")");
  }
  check(start_phase(self, "read"), "second start: every check passed");

  std::error_code ec;
  fs::remove_all(dir, ec);
  return vantorel::test::integration::summary();
}
