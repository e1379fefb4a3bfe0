/*
 * Creates and repairs the desktop launchers of the program by running small shell scripts with
 * /bin/sh. The C++ side finds the running executable, hands its path to a script in an environment
 * variable and turns the outcome into a Result. The two scripts share a prelude that finds the
 * folders and holds the awk program. Repair answers with a FIXED= line on stdout and runs against
 * a timer; creation answers with its exit code and, on failure, the text on stderr.
 */
#include "services/shortcut/shortcut.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "core/process_runner.hpp"
#include "core/unicode.hpp"
#include "services/logging/targets.hpp"

namespace vantorel::services::shortcut {

namespace asio = boost::asio;

namespace {

// The part both scripts share: the target from the environment, the two
// launcher folders, and an awk program that writes a launcher (mode=create) or
// brings one read on stdin up to date (mode=repair, exit code 10 when it
// changed something). awk takes the target from ENVIRON, so it is never
// parsed by the shell or by awk's own -v escapes.
//
// Key-file values: a backslash, line feed, tab and carriage return are
// escaped, and a leading space becomes \s. Exec: the path is one argument in
// double quotes with ", `, $ and \ preceded by a backslash, and % doubled; that
// text is then escaped as a value like any other.
constexpr std::string_view kPrelude = R"sh(
target=${VNTR_SHORTCUT_TARGET-}
desktop_dir=
if command -v xdg-user-dir >/dev/null 2>&1; then
  desktop_dir=$(xdg-user-dir DESKTOP 2>/dev/null) || desktop_dir=
fi
if [ -z "$desktop_dir" ] && [ -n "${HOME-}" ]; then
  desktop_dir=${HOME}/Desktop
fi
data_home=${XDG_DATA_HOME-}
case $data_home in
  /*) ;;
  *) data_home=
     if [ -n "${HOME-}" ]; then data_home=${HOME}/.local/share; fi ;;
esac
apps_dir=
if [ -n "$data_home" ]; then apps_dir=${data_home}/applications; fi
case $desktop_dir in /*) ;; *) desktop_dir= ;; esac
entry_program='
function escape_value(s,   out, i, c) {
  out = ""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (c == "\\") out = out "\\\\"
    else if (c == "\n") out = out "\\n"
    else if (c == "\t") out = out "\\t"
    else if (c == "\r") out = out "\\r"
    else out = out c
  }
  if (substr(out, 1, 1) == " ") out = "\\s" substr(out, 2)
  return out
}
function quote_argument(s,   out, i, c) {
  out = "\""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (c == "\"" || c == "`" || c == "$" || c == "\\") out = out "\\" c
    else if (c == "%") out = out "%%"
    else out = out c
  }
  return out "\""
}
function folder_of(s,   i) {
  for (i = length(s); i > 0; i--) if (substr(s, i, 1) == "/") break
  if (i == 0) return ""
  if (i == 1) return "/"
  return substr(s, 1, i - 1)
}
function add_missing(   i, key) {
  for (i = 1; i <= 3; i++) {
    key = keys[i]
    if (!(key in seen)) { print key "=" want[key]; changed = 1 }
  }
}
BEGIN {
  target = ENVIRON["VNTR_SHORTCUT_TARGET"]
  want["Exec"] = escape_value(quote_argument(target))
  want["Path"] = escape_value(folder_of(target))
  want["Icon"] = "vantorel"
  split("Exec Path Icon", keys, " ")
  changed = 0
  in_entry = 0
  if (mode == "create") {
    print "[Desktop Entry]"
    print "Type=Application"
    print "Version=1.0"
    print "Name=Vantorel"
    print "Comment=Vantorel - kick.com Canlı Yayın İzleme Stüdyosu"
    print "Exec=" want["Exec"]
    print "Path=" want["Path"]
    print "Icon=" want["Icon"]
    print "Terminal=false"
    print "Categories=AudioVideo;Video;"
    exit 0
  }
}
/^\[/ {
  if (in_entry) add_missing()
  in_entry = ($0 ~ /^\[Desktop Entry\][ \t]*$/)
  print
  next
}
in_entry && match($0, /^(Exec|Path|Icon)[ \t]*=/) {
  key = substr($0, 1, RLENGTH - 1)
  sub(/[ \t]+$/, "", key)
  value = substr($0, RLENGTH + 1)
  sub(/^[ \t]+/, "", value)
  seen[key] = 1
  if (value == want[key]) print
  else { print key "=" want[key]; changed = 1 }
  next
}
{ print }
END {
  if (mode == "create") exit 0
  if (in_entry) add_missing()
  exit changed ? 10 : 0
}
'
)sh";

// Updates launchers that exist and creates none. The new text goes to a temporary file in the same
// folder, so mv replaces the launcher by a rename and a failed awk run leaves the old one whole.
// mktemp makes a private file, hence the old mode is copied onto it first. awk's exit code 0 means
// nothing to change, 10 means replace and count, anything else ends the script with 1. With an
// outdated launcher on the desktop and a current one in the applications folder the output is
// FIXED=1.
const std::string kRepairScriptText = std::string(kPrelude) + R"sh(
case $target in
  *[![:space:]]*) ;;
  *) printf 'FIXED=0\n'; exit 0 ;;
esac
count=0
for dir in "$desktop_dir" "$apps_dir"; do
  [ -n "$dir" ] || continue
  file=$dir/Vantorel.desktop
  [ -f "$file" ] || continue
  mode=$(stat -c %a -- "$file") || exit 1
  tmp=$(mktemp "$dir/.Vantorel.desktop.XXXXXX") || exit 1
  LC_ALL=C awk -v mode=repair "$entry_program" < "$file" > "$tmp"
  status=$?
  if [ "$status" -eq 0 ]; then
    rm -f -- "$tmp"
  elif [ "$status" -eq 10 ]; then
    if ! { chmod -- "$mode" "$tmp" && mv -f -- "$tmp" "$file"; }; then
      rm -f -- "$tmp"
      exit 1
    fi
    count=$((count + 1))
  else
    rm -f -- "$tmp"
    exit 1
  fi
done
printf 'FIXED=%s\n' "$count"
)sh";

// Writes the desktop launcher and leaves the applications folder alone; a launcher of the same
// name is replaced. A blank target is an error here, while repair just reports zero. awk prints
// everything from its BEGIN block, so its input is /dev/null. The messages sent to stderr become
// part of the error that create_desktop_shortcut_for returns.
const std::string kCreateScriptText = std::string(kPrelude) + R"sh(
case $target in
  *[![:space:]]*) ;;
  *) printf '%s\n' 'Hedef dosya yolu bulunamadı' >&2; exit 1 ;;
esac
if [ -z "$desktop_dir" ]; then
  printf '%s\n' 'Masaüstü klasörü bulunamadı' >&2
  exit 1
fi
mkdir -p -- "$desktop_dir" || exit 1
tmp=$(mktemp "$desktop_dir/.Vantorel.desktop.XXXXXX") || exit 1
if ! LC_ALL=C awk -v mode=create "$entry_program" < /dev/null > "$tmp"; then
  rm -f -- "$tmp"
  exit 1
fi
if ! { chmod 755 "$tmp" && mv -f -- "$tmp" "$desktop_dir/Vantorel.desktop"; }; then
  rm -f -- "$tmp"
  exit 1
fi
printf 'OK\n'
)sh";

}  // namespace

// The views point into the strings above and must stay below them: namespace-scope objects of one
// source file are initialised in the order they are defined, and a view taken earlier would not
// see the text.
const std::string_view kRepairScript = kRepairScriptText;
const std::string_view kCreateScript = kCreateScriptText;

namespace {

using core::AppError;
using core::Result;
using core::fail;

// 1,048,576 bytes, far more than the single short line either script prints on success.
constexpr std::size_t kOutputLimit = 1 << 20;

// With `sh -c`, the argument after the script text becomes $0, the name the shell puts in its own
// messages. The target travels as an environment value, so spaces, quotes or $ in a path remain
// plain data. kTargetVariable has to name the variable that the prelude and its awk program read.
core::ProcessSpec script_spec(std::string_view script, std::string target) {
  core::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::string(script), "vantorel-shortcut"};
  spec.max_stdout_bytes = kOutputLimit;
  spec.extra_env = {{std::string(kTargetVariable), std::move(target)}};
  spec.capture_stderr = true;
  return spec;
}

std::string target_text(const std::filesystem::path& path) { return core::unicode::to_valid_utf8(path.native()); }

}  // namespace

// The first line that begins with FIXED= decides, and other lines before it are skipped. "FIXED=2"
// and "FIXED=+2" give 2; a missing line, an empty value, "FIXED=2x" or a number too large for
// unsigned gives 0, so a malformed answer looks like nothing repaired.
unsigned parse_fixed_count(std::string_view output) {
  const std::string text = core::unicode::to_valid_utf8(output);
  std::string_view rest(text);
  for (;;) {
    const auto end = rest.find('\n');
    // On the last line `end` is npos and substr takes all that is left, so a final line without a
    // line feed is still read.
    const std::string_view line = core::unicode::trim(rest.substr(0, end));
    if (line.starts_with("FIXED=")) {
      std::string_view number = core::unicode::trim(line.substr(6));
      if (number.starts_with('+')) number.remove_prefix(1);
      if (number.empty() || number.front() < '0' || number.front() > '9') return 0;
      unsigned count = 0;
      const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), count, 10);
      // from_chars stops at the first character that is no digit, so the end pointer must be
      // checked as well to refuse "2x".
      if (ec != std::errc() || ptr != number.data() + number.size()) return 0;
      return count;
    }
    if (end == std::string_view::npos) return 0;
    rest.remove_prefix(end + 1);
  }
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  // The kernel keeps this link to the running binary, so the result depends neither on argv[0] nor
  // on the working directory.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(AppError::io(ec));
  return path;
}

asio::awaitable<Result<unsigned>> repair_shortcuts() {
  auto exe = current_executable();
  if (!exe) co_return fail(std::move(exe.error()));
  co_return co_await repair_shortcuts_for(target_text(*exe), kRepairTimeLimit);
}

// Gives the number of launchers changed, or an error: ETIMEDOUT when the timer ends first, the
// runner's own error when the process could not be run, or a general one when the script exits
// with anything but 0.
asio::awaitable<Result<unsigned>> repair_shortcuts_for(std::string target, std::chrono::milliseconds time_limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, time_limit);
  // The script loses when the time runs out: its wait is cancelled, and the
  // runner kills its process group and reaps it.
  auto running = core::run_process(script_spec(kRepairScript, std::move(target)));
  // as_tuple hands the timer's error code back as a value, so cancelling the wait after the script
  // has finished raises no exception.
  auto timing = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Both awaitables start here, and the index tells which one finished first: 0 for the script, 1
  // for the timer. A run that ends with an error Result also counts as finished, so its error is
  // returned and not a timeout.
  auto outcome = co_await (std::move(running) || std::move(timing));
  if (outcome.index() == 1) co_return fail(AppError::from_errno(ETIMEDOUT));
  auto output = std::move(std::get<0>(outcome));
  if (!output) co_return fail(std::move(output.error()));
  // Checked before the output is parsed: a script that failed prints no count, and parsing would
  // turn that into a successful 0.
  if (output->exit_code != 0) co_return fail(AppError::general("Kısayollar onarılamadı"));
  const unsigned count = parse_fixed_count(output->stdout_data);
  if (count > 0) {
    core::log::info(logging::kTargetShortcut, "{} kısayol güncel kurulum yoluna onarıldı", count);
  }
  co_return count;
}

asio::awaitable<Result<std::string>> create_desktop_shortcut() {
  auto exe = current_executable();
  if (!exe) co_return fail(std::move(exe.error()));
  co_return co_await create_desktop_shortcut_for(target_text(*exe));
}

asio::awaitable<Result<std::string>> create_desktop_shortcut_for(std::string target) {
  // The target is copied into the process description because the log line below still needs it.
  auto output = co_await core::run_process(script_spec(kCreateScript, target));
  if (!output) co_return fail(std::move(output.error()));
  if (output->exit_code == 0) {
    core::log::info(logging::kTargetShortcut, "Masaüstü kısayolu oluşturuldu: {}", target);
    co_return std::string("Masaüstü kısayolu başarıyla oluşturuldu!");
  }
  // The script's stderr is raw bytes, and it is made valid UTF-8 before it goes into the log and
  // into the error text for the caller.
  const std::string error_text = core::unicode::to_valid_utf8(output->stderr_data);
  core::log::error(logging::kTargetShortcut, "Masaüstü kısayolu oluşturulamadı: {}", error_text);
  co_return fail(AppError::general("Kısayol oluşturulamadı: " + error_text));
}

}  // namespace vantorel::services::shortcut
