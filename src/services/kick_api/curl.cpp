/*
 * Runs the curl program to fetch Kick URLs, one at a time or in batches, and turns its output into
 * status codes and bodies. Single requests read both from stdout, where a write-out line after the
 * body carries the status; batches let one curl process per group write each body to a file in a
 * private folder. A group whose run gives nothing usable may be fetched again URL by URL through
 * the single-request functions. URLs pass validate_stream_url before they reach a command line,
 * and tokens, cookies and request bodies travel over stdin instead. Process-wide state is limited
 * to the batch sequence number and the set of batch folders in use.
 */
#include "services/kick_api/curl.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include "core/process_runner.hpp"
#include "core/unicode.hpp"
#include "core/work_folder.hpp"
#include "services/kick_api/client.hpp"
#include "services/kick_api/url_guard.hpp"

namespace vantorel::services::kick_api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSystemCurl = "/usr/bin/curl";

// The download cap of every request. curl enforces it only for answers that
// announce their length, so the runner caps what it reads as well.
constexpr std::size_t kMaxBodyBytes = 8388608;
// The same number as kMaxBodyBytes in the text form curl takes; the two have to change together.
constexpr std::string_view kMaxFilesizeArg = "8388608";
// Room for what "-w" adds after the body (status, redirect target).
constexpr std::size_t kWriteOutAllowance = 65536;
// 8388608 + 65536 = 8454144 bytes, so a body of exactly the cap still leaves room for its
// write-out lines.
constexpr std::size_t kMaxStdoutBytes = kMaxBodyBytes + kWriteOutAllowance;

constexpr std::size_t kGroupSize = 24;
constexpr std::size_t kFallbackPermits = 10;
// Counts follow-ups, not requests: hop runs from 0 to 10 in curl_request, so up to eleven requests
// go out and the last answer is returned even if it is another redirect.
constexpr int kMaxRedirects = 10;

// The leading line feed separates the status from the body. Since a body may hold line feeds of
// its own, readers search for the last one, never the first.
constexpr std::string_view kStatusWriteOut = "\n%{http_code}";
// A credentialed request follows redirects itself, so it needs the target too.
constexpr std::string_view kStatusRedirectWriteOut = "\n%{http_code}\n%{redirect_url}";

constexpr std::string_view kUnreadableAnswer = "Kick yanýtý okunamadý (curl çýktýsý boþ)";

// Makes batch folder names unique within the process; never reset.
std::atomic<std::uint64_t> g_batch_sequence{1};

// The batch folders of the runs under way.
std::mutex g_batch_folders_mutex;
// BatchFolder adds a path on creation and takes it out on destruction; remove_batch_folders_in_use
// empties the whole set at once. Guarded by the mutex above.
std::set<std::filesystem::path> g_batch_folders;

// The user agent does not count: a request that only sets its own agent still passes it with "-A"
// and lets curl follow redirects.
bool sends_secrets(const KickCredentials& credentials) {
  return !credentials.token.empty() || !credentials.cookies.empty() || !credentials.xsrf.empty();
}

bool has_line_break_or_nul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A header value with a line break would add headers (or config lines) of its own.
core::Result<void> check_credentials(const KickCredentials& credentials) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"kick_token", &credentials.token},
      {"kick_cookies", &credentials.cookies},
      {"kick_xsrf", &credentials.xsrf},
      {"kick_user_agent", &credentials.user_agent},
  };
  // The error names the field that was refused but leaves out its value, so no token or cookie
  // ends up in a message.
  for (const auto& [name, value] : fields) {
    if (has_line_break_or_nul(*value)) {
      return core::fail(core::AppError::invalid_input(
          fmt::format("Kick oturum bilgisi ({}) satır sonu veya NUL karakteri içeremez", name)));
    }
  }
  return {};
}

core::Result<void> check_request(std::string_view method, const KickCredentials& credentials,
                                 const std::optional<std::string>& body) {
  if (has_line_break_or_nul(method)) {
    return core::fail(core::AppError::invalid_input("HTTP yöntemi satır sonu veya NUL karakteri içeremez"));
  }
  // Only NUL is refused in a body. Line breaks may pass because config_value escapes them before
  // they reach the config text.
  if (body && body->find('\0') != std::string::npos) {
    return core::fail(core::AppError::invalid_input("İstek gövdesi NUL karakteri içeremez"));
  }
  return check_credentials(credentials);
}

// A value in curl's config syntax: double quotes, with backslash escapes for
// backslash, double quote, line feed and carriage return (credentials with
// line breaks were refused before; a body may hold them).
std::string config_value(std::string_view value) {
  // The text a"b\c becomes "a\"b\\c" with the outer quotes included. A raw line feed would end the
  // config line early, which is why it is written as backslash and n.
  std::string out = "\"";
  for (char c : value) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
  }
  out += '"';
  return out;
}

// The secrets of a request as a curl config read from stdin ("--config -").
std::string secrets_config(const KickCredentials& credentials) {
  // One option per line, and empty fields add none. Without any secret the result is empty, so
  // callers pass "--config -" only when there is something to read.
  std::string text;
  if (!credentials.token.empty()) {
    text += "header = " + config_value("Authorization: Bearer " + credentials.token) + "\n";
  }
  if (!credentials.xsrf.empty()) text += "header = " + config_value("X-XSRF-TOKEN: " + credentials.xsrf) + "\n";
  if (!credentials.cookies.empty()) text += "cookie = " + config_value(credentials.cookies) + "\n";
  return text;
}

// What a general request reads from stdin: its secrets, then its body (a chat
// message is the user's own text, so it stays off the command line as well).
std::string request_config(const KickCredentials& credentials, const std::optional<std::string>& body) {
  std::string text = secrets_config(credentials);
  // data-raw takes the value literally, whereas curl's plain data option would read a leading "@"
  // as the name of a file to send.
  if (body) text += "data-raw = " + config_value(*body) + "\n";
  return text;
}

std::string user_agent_of(const KickCredentials& credentials) {
  return credentials.user_agent.empty() ? std::string(BROWSER_USER_AGENT) : credentials.user_agent;
}

// An unsigned 16-bit decimal number after trimming; an optional leading "+".
std::optional<std::uint16_t> parse_status(std::string_view line) {
  // The range check runs after each digit, so value is at most 65535 before the next step and
  // cannot exceed 655359 in 32 bits. "65536" is refused at its last digit, and "+200" gives 200.
  std::string_view text = core::unicode::trim(line);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
void cut_utf8(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  // text[end] is the first byte to be dropped; while it is a continuation byte, the cut would fall
  // inside a character. With limit 4, the five bytes 61 62 63 C3 A9 step back from A9 to C3 and
  // keep the three bytes "abc".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

asio::awaitable<core::Result<core::ProcessOutput>> run_curl(const KickEnvironment& env, std::vector<std::string> args,
                                                            std::optional<std::string> stdin_data) {
  core::ProcessSpec spec;
  spec.program = curl_path(env);
  spec.args = std::move(args);
  spec.stdin_data = std::move(stdin_data);
  // Output beyond this sets the truncated flag, which curl_get takes as no answer and
  // read_request_output as a failed transfer.
  spec.max_stdout_bytes = kMaxStdoutBytes;
  co_return co_await core::run_process(std::move(spec));
}

// Arguments of an anonymous GET whose output ends in a status line. "--globoff" makes curl take
// brackets and braces in the URL literally instead of expanding them into several requests.
std::vector<std::string> get_args(const KickEnvironment& env, const std::string& url) {
  return {
      "-sS",
      "--globoff",
      "-L",
      "--max-time",
      "15",
      "--max-filesize",
      std::string(kMaxFilesizeArg),
      "-A",
      std::string(BROWSER_USER_AGENT),
      "-H",
      "Accept: application/json",
      "-H",
      "Accept-Language: en-US,en;q=0.9",
      "-H",
      "Referer: " + env.web_root + "/",
      "-H",
      "Origin: " + env.web_root,
      "-w",
      std::string(kStatusWriteOut),
      url,
  };
}

// The headers every general and batched request sends, Origin before Referer.
void append_request_headers(std::vector<std::string>& args, const KickEnvironment& env) {
  args.insert(args.end(), {"-H", "Accept: application/json, text/plain, */*", "-H",
                           "Accept-Language: en-US,en;q=0.9", "-H", "Origin: " + env.web_root, "-H",
                           "Referer: " + env.web_root + "/"});
}

std::vector<std::string> request_args(const KickEnvironment& env, const std::string& method, const std::string& url,
                                      const KickCredentials& credentials, const std::optional<std::string>& body) {
  const bool secrets = sends_secrets(credentials);
  std::vector<std::string> args = {"-sS", "--globoff"};
  // Credentials must never follow a redirect to another host: such requests
  // follow same-origin redirects themselves.
  if (!secrets) args.emplace_back("-L");
  args.insert(args.end(), {
                              "--max-time",
                              "20",
                              "--max-filesize",
                              std::string(kMaxFilesizeArg),
                              "-X",
                              method,
                              "-A",
                              user_agent_of(credentials),
                          });
  append_request_headers(args, env);
  // The write-out format decides how many lines follow the body, so this choice has to match the
  // with_redirect flag that curl_request hands to read_request_output.
  args.insert(args.end(), {"-w", std::string(secrets ? kStatusRedirectWriteOut : kStatusWriteOut)});
  // The condition is the same as the one under which curl_request builds the stdin config. If they
  // differed, curl would wait for a config that never comes or ignore the body and secrets.
  if (secrets || body) args.insert(args.end(), {"--config", "-"});
  if (body) args.insert(args.end(), {"-H", "Content-Type: application/json"});
  args.push_back(url);
  return args;
}

struct RequestAnswer {
  CurlResponse response;
  std::string redirect_url;
};

// Splits curl's output into the body and the write-out lines.
core::Result<RequestAnswer> read_request_output(const core::ProcessOutput& output, bool with_redirect) {
  const std::string text = core::unicode::to_valid_utf8(output.stdout_data);
  std::string_view rest = text;
  RequestAnswer answer;
  const auto unreadable = [] { return core::fail(core::AppError::general(std::string(kUnreadableAnswer))); };

  // A cut-off output never got its write-out lines: only the body is there.
  if (with_redirect && !output.truncated) {
    // The lines are taken off from the back. With a redirect line, the output "{}", 302, target
    // first loses the target, then the 302, and leaves "{}" as the body. Without a redirect the
    // last line is empty, and so is redirect_url.
    const std::size_t last = rest.rfind('\n');
    if (last == std::string_view::npos) return unreadable();
    answer.redirect_url = std::string(core::unicode::trim(rest.substr(last + 1)));
    rest = rest.substr(0, last);
  }
  const std::size_t last = rest.rfind('\n');
  if (last == std::string_view::npos) return unreadable();
  answer.response.body = std::string(rest.substr(0, last));
  // A status line that does not parse becomes 0, which lies outside the 2xx range that callers
  // accept. curl writes 000 when it received no response, and that reads as 0 too.
  answer.response.status = parse_status(rest.substr(last + 1)).value_or(0);

  if (output.truncated || answer.response.body.size() > kMaxBodyBytes) {
    // Past the download cap: a failed transfer, whatever the status said.
    answer.response.status = 0;
    // Without a target, curl_request cannot go on following a redirect from an answer that was cut
    // off.
    answer.redirect_url.clear();
    cut_utf8(answer.response.body, kMaxBodyBytes);
  }
  return answer;
}

// Other 3xx answers, such as 300 and 304, are handed back to the caller as they are.
bool is_followed_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const ValidatedUrl& a, const ValidatedUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

void remove_folder(const std::filesystem::path& folder) {
  // The error_code overload keeps a failed removal from throwing; the caller finds out by checking
  // whether the folder still exists.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// A fresh private folder (0700) for one batch run's output files, locked and
// known as in use until it is removed with its owner.
class BatchFolder {
 public:
  static std::optional<BatchFolder> create(std::uint64_t sequence) {
    const std::filesystem::path base = core::temp_folder();
    std::error_code ec;
    // The error is not looked at here: if the base folder is missing, making the batch folder in
    // it fails next, and the group falls back to single requests.
    std::filesystem::create_directories(base, ec);
    auto folder = core::WorkFolder::create(base, fmt::format("{}{}_{}_", kBatchFolderPrefix, ::getpid(), sequence));
    if (!folder) return std::nullopt;
    std::lock_guard lock(g_batch_folders_mutex);
    g_batch_folders.insert(folder->path());
    return BatchFolder(std::move(*folder));
  }
  // Moving from an optional leaves it engaged, so it is reset by hand. Otherwise the destructor of
  // the moved-from object would pass its check and take a path out of the set as well.
  BatchFolder(BatchFolder&& other) noexcept : folder_(std::move(other.folder_)) { other.folder_.reset(); }
  BatchFolder& operator=(BatchFolder&&) = delete;
  ~BatchFolder() {
    if (!folder_) return;
    // Copied first, because the path cannot be read once folder_ is reset. The folder is let go
    // before its path leaves the set, so until then remove_batch_folders_in_use can still find it.
    const std::filesystem::path path = folder_->path();
    folder_.reset();
    std::lock_guard lock(g_batch_folders_mutex);
    g_batch_folders.erase(path);
  }
  const std::filesystem::path& path() const { return folder_->path(); }

 private:
  explicit BatchFolder(core::WorkFolder folder) : folder_(std::move(folder)) {}
  std::optional<core::WorkFolder> folder_;
};

// "vntr_batch_", the process number, "_", the sequence number, "_" and mkdtemp's six characters.
bool is_batch_folder_name(std::string_view name) {
  if (!name.starts_with(kBatchFolderPrefix)) return false;
  std::string_view rest = name.substr(kBatchFolderPrefix.size());
  // Each round takes one number and its underscore: "4711_3_abcdef" becomes "3_abcdef", then
  // "abcdef", which is_made_name judges. A missing number gives digits == 0 and is refused.
  for (int number = 0; number < 2; ++number) {
    const auto digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || rest[digits] != '_') return false;
    rest.remove_prefix(digits + 1);
  }
  return core::is_made_name(rest, "");
}

// An output file: the URL's place in its group, then ".json".
bool is_output_file_name(std::string_view name) {
  if (!name.ends_with(".json")) return false;
  // The 5 is the length of ".json". "12.json" passes, while ".json" and "a1.json" do not.
  const std::string_view number = name.substr(0, name.size() - 5);
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

// The body curl wrote to one output file. Missing, unreadable, empty and
// over-cap files give nothing.
std::optional<std::string> read_output_file(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link in the file's place, and the checks below use fstat on the
  // open descriptor, so they concern the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) <= kMaxBodyBytes) {
    std::string data;
    char buffer[65536];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A read interrupted by a signal before any data arrived is repeated, not counted as a
      // failure.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      // Checked again while reading, as the file may have grown since fstat; this bounds memory to
      // the cap plus one buffer.
      if (data.size() > kMaxBodyBytes) {
        ok = false;
        break;
      }
    }
    if (ok && !data.empty()) result = core::unicode::to_valid_utf8(data);
  }
  ::close(fd);
  return result;
}

// How one group's curl run ended.
enum class GroupEnd {
  Done,         // what came is the result
  FallBack,     // the group has to be fetched again URL by URL
  Unreachable,  // no body, and curl could not reach the service
};

// Fetches urls[start] to urls[start + count - 1] with one parallel curl process. Bodies go
// straight into results at the URLs' overall positions; slots without a body are left untouched.
asio::awaitable<GroupEnd> run_group(const KickEnvironment& env, const std::vector<std::string>& urls,
                                    std::size_t start, std::size_t count, const KickCredentials& credentials,
                                    BatchResult& results) {
  const std::uint64_t sequence = g_batch_sequence.fetch_add(1);
  // Lives in the coroutine frame until the function returns, so the output files stay in place
  // until they have been read.
  const std::optional<BatchFolder> owned_folder = BatchFolder::create(sequence);
  if (!owned_folder) co_return GroupEnd::FallBack;
  const std::filesystem::path folder = owned_folder->path();

  const bool secrets = sends_secrets(credentials);
  std::vector<std::string> args = {"-sS", "--globoff"};
  if (!secrets) args.emplace_back("-L");
  args.insert(args.end(), {
                              "--parallel",
                              "--parallel-max",
                              "12",
                              "--max-time",
                              "10",
                              "--max-filesize",
                              std::string(kMaxFilesizeArg),
                              "-A",
                              user_agent_of(credentials),
                          });
  append_request_headers(args, env);
  if (secrets) args.insert(args.end(), {"--config", "-"});

  // Positions within the group that were put on the command line. They name the files, while
  // results use the overall index: with start 24, position 3 is written to 3.json and ends up in
  // results[27].
  std::vector<std::size_t> accepted;
  for (std::size_t i = 0; i < count; ++i) {
    auto validated = validate_stream_url(urls[start + i], env.url_policy);
    // A refused URL is skipped without failing the group, and its result stays empty.
    if (!validated) continue;
    args.insert(args.end(), {"-o", (folder / fmt::format("{}.json", i)).string(), validated->normalized});
    accepted.push_back(i);
  }
  // Fetching the URLs singly would not help, since those functions apply the same validation.
  if (accepted.empty()) co_return GroupEnd::Done;

  core::ProcessSpec spec;
  spec.program = curl_path(env);
  spec.args = std::move(args);
  if (secrets) spec.stdin_data = secrets_config(credentials);
  // Bodies go to the "-o" files, so nothing on stdout is needed.
  spec.discard_stdout = true;
  const auto output = co_await core::run_process(std::move(spec));
  if (!output) co_return GroupEnd::FallBack;

  bool any_body = false;
  for (std::size_t i : accepted) {
    if (auto body = read_output_file(folder / fmt::format("{}.json", i))) {
      results[start + i] = std::move(*body);
      any_body = true;
    }
  }
  // One body is enough to settle the group, even with a failing exit code; URLs without a file
  // then stay empty and are not retried. Only a failing run without any body is sorted into
  // unreachable or worth another try.
  if (output->exit_code == 0 || any_body) co_return GroupEnd::Done;
  co_return is_unreachable_exit(output->exit_code) ? GroupEnd::Unreachable : GroupEnd::FallBack;
}

// Every URL of the group on its own, at most kFallbackPermits at once.
asio::awaitable<void> fall_back(const KickEnvironment& env, const std::vector<std::string>& urls, std::size_t start,
                                std::size_t count, const KickCredentials& credentials, BatchResult& results) {
  // Made anew for each call, so the limit holds for one group. Each coroutine shares ownership of
  // it.
  auto semaphore = std::make_shared<core::AsyncSemaphore>(kFallbackPermits);
  auto executor = co_await asio::this_coro::executor;
  using Operation = decltype(asio::co_spawn(
      executor, fetch_url_with_permit(env, semaphore, std::string(), 0, KickCredentials{}), asio::deferred));
  // Deferred operations do nothing until the parallel group starts them, so the whole list is
  // built before the first request goes out.
  std::vector<Operation> operations;
  operations.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    operations.push_back(asio::co_spawn(
        executor, fetch_url_with_permit(env, semaphore, urls[start + i], i, credentials), asio::deferred));
  }
  // Waiting for all of them also keeps env alive for long enough, as the coroutines hold it by
  // reference and end before this function returns.
  auto group = asio::experimental::make_parallel_group(std::move(operations));
  auto [order, exceptions, outcomes] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // The group's results are all absent here, so only bodies need writing.
  for (auto& [position, body] : outcomes) {
    // The position comes back with each body, so the result does not depend on the order of
    // completion. Failed fetches carry no body and are skipped.
    if (body && position < count) results[start + position] = std::move(*body);
  }
}

}  // namespace

std::size_t remove_stale_batch_folders(const core::Clock& clock, std::optional<std::filesystem::path> base) {
  const core::WorkFolderKind kind{is_batch_folder_name, is_output_file_name};
  // Only folders made before the cut-off are meant, that is the current time less
  // kStaleBatchFolderAge. Without a base it looks where BatchFolder::create puts its folders.
  return core::remove_left_over_folders(base ? *base : core::temp_folder(), kind, clock.now() - kStaleBatchFolderAge);
}

std::size_t remove_batch_folders_in_use() {
  std::set<std::filesystem::path> folders;
  {
    std::lock_guard lock(g_batch_folders_mutex);
    // Taking the set over in one step keeps the lock short, and no deletion runs under it. A
    // BatchFolder destroyed later erases a path that is no longer there, which does nothing.
    folders.swap(g_batch_folders);
  }
  std::size_t removed = 0;
  for (const auto& folder : folders) {
    // A curl run still going may add an output file meanwhile; it cannot once the folder is gone.
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is missing still counts as
    // present. At most three rounds are made, so a folder that keeps filling up cannot hold this
    // loop.
    for (int attempt = 0; attempt < 3 && std::filesystem::exists(std::filesystem::symlink_status(folder, ec)); ++attempt) {
      remove_folder(folder);
    }
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) ++removed;
  }
  return removed;
}

std::filesystem::path curl_path(const KickEnvironment& env) {
  // A configured program wins, then the system path if it exists, and last the bare name "curl".
  if (!env.curl_program.empty()) return env.curl_program;
  std::error_code ec;
  const auto status = std::filesystem::status(kSystemCurl, ec);
  if (!ec && std::filesystem::exists(status)) return std::filesystem::path(kSystemCurl);
  return "curl";
}

// Gives nothing only when there is no usable answer: refused URL, failed run, cut-off or
// unreadable output. An HTTP error such as 404 is an answer with its status, so fetch_from turns
// to its other client only in the first case.
asio::awaitable<std::optional<CurlResponse>> curl_get(const KickEnvironment& env, std::string url) {
  auto validated = validate_stream_url(url, env.url_policy);
  if (!validated) co_return std::nullopt;

  std::vector<std::string> args = get_args(env, validated->normalized);
  const auto output = co_await run_curl(env, std::move(args), std::optional<std::string>());
  if (!output || output->exit_code != 0 || output->truncated) co_return std::nullopt;
  const std::string_view text = output->stdout_data;
  // Invalid UTF-8 counts as no answer here, whereas read_request_output repairs it.
  if (!core::unicode::is_valid_utf8(text)) co_return std::nullopt;
  const std::size_t last = text.rfind('\n');
  if (last == std::string_view::npos) co_return std::nullopt;
  const auto status = parse_status(text.substr(last + 1));
  // last is the index of the separating line feed and therefore also the length of the body.
  if (!status || last > kMaxBodyBytes) co_return std::nullopt;
  co_return CurlResponse{*status, std::string(text.substr(0, last))};
}

asio::awaitable<core::Result<CurlResponse>> curl_request(const KickEnvironment& env, std::string method,
                                                         std::string url, KickCredentials credentials,
                                                         std::optional<std::string> body) {
  auto validated = validate_stream_url(url, env.url_policy);
  if (!validated) co_return core::fail(std::move(validated.error()));
  if (auto checked = check_request(method, credentials, body); !checked)
    co_return core::fail(std::move(checked.error()));

  const bool secrets = sends_secrets(credentials);
  ValidatedUrl current = std::move(*validated);
  // Each round is a separate curl run. Requests without secrets leave after the first, since curl
  // has already followed their redirects; those with secrets go on only while the target passes
  // validation and stays on the same origin.
  for (int hop = 0;; ++hop) {
    // Arguments are built into locals first: g++ 12 may destroy temporaries
    // of a co_await expression twice.
    std::vector<std::string> args = request_args(env, method, current.normalized, credentials, body);
    std::optional<std::string> config;
    if (secrets || body) config = request_config(credentials, body);
    auto output = co_await run_curl(env, std::move(args), std::move(config));
    if (!output) co_return core::fail(std::move(output.error()));
    auto answer = read_request_output(*output, secrets);
    if (!answer) co_return core::fail(std::move(answer.error()));
    // Without secrets curl follows redirects itself ("-L").
    if (!secrets || hop == kMaxRedirects || !is_followed_redirect(answer->response.status) ||
        answer->redirect_url.empty()) {
      co_return std::move(answer->response);
    }
    auto next = validate_stream_url(answer->redirect_url, env.url_policy);
    // A redirect to another origin is answered as the redirect itself.
    if (!next || !same_origin(*next, current)) co_return std::move(answer->response);
    const std::uint16_t status = answer->response.status;
    // A POST answered with 302 goes on as a GET without a body. After 307 or 308 both method and
    // body are kept, so the same data is sent again to the new address.
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
    }
    // same_origin compares against the previous hop, so by induction every hop stays on the origin
    // of the first URL.
    current = std::move(*next);
  }
}

asio::awaitable<core::Result<std::string>> get_text(const KickEnvironment& env, std::string url) {
  KickCredentials anonymous;
  auto response = co_await curl_request(env, std::string("GET"), std::move(url), std::move(anonymous),
                                        std::optional<std::string>());
  if (!response) co_return core::fail(std::move(response.error()));
  // curl_request reports HTTP errors as ordinary answers; here they become errors, and so does
  // status 0 from a failed transfer.
  if (response->status < 200 || response->status > 299) {
    co_return core::fail(core::AppError::general(fmt::format("Kick yanıtı HTTP {}", response->status)));
  }
  co_return std::move(response->body);
}

asio::awaitable<std::pair<std::size_t, std::optional<std::string>>> fetch_url_with_permit(
    const KickEnvironment& env, std::shared_ptr<core::AsyncSemaphore> semaphore, std::string url, std::size_t position,
    KickCredentials credentials) {
  // Waits for a free slot before any curl process starts, so the semaphore's permits bound the
  // number of processes.
  auto permit = co_await semaphore->acquire();
  std::optional<std::string> body;
  if (credentials.token.empty()) {
    auto response = co_await curl_get(env, std::move(url));
    // A missing answer and a non-2xx status look the same to the caller: the position without a
    // body.
    if (response && response->status >= 200 && response->status <= 299) body = std::move(response->body);
  } else {
    auto response = co_await curl_request(env, std::string("GET"), std::move(url), std::move(credentials),
                                          std::optional<std::string>());
    if (response && response->status >= 200 && response->status <= 299) body = std::move(response->body);
  }
  permit.release();
  co_return std::pair<std::size_t, std::optional<std::string>>{position, std::move(body)};
}

// These are curl's exit codes for an unresolved proxy, an unresolved host and a failed connection.
// Others, such as 28 for a timeout, do not count, so run_group sends those groups to the fallback.
bool is_unreachable_exit(int exit_code) { return exit_code == 5 || exit_code == 6 || exit_code == 7; }

asio::awaitable<BatchAnswers> run_curl_batch_answers(const KickEnvironment& env, std::vector<std::string> urls,
                                                     std::optional<KickCredentials> credentials) {
  // Both lists have one slot per URL in input order, so an early return still gives the caller an
  // entry for each URL: no body, not marked unreachable.
  BatchAnswers answers{BatchResult(urls.size()), std::vector<bool>(urls.size(), false)};
  if (urls.empty()) co_return answers;
  const KickCredentials given = credentials.value_or(KickCredentials{});
  // Credentials that cannot be sent safely make every request of the batch fail.
  if (!check_credentials(given)) co_return answers;

  // Groups run one after the other: 50 URLs give runs of 24, 24 and 2, and a group's fallback is
  // finished before the next group starts.
  for (std::size_t start = 0; start < urls.size(); start += kGroupSize) {
    const std::size_t count = std::min(kGroupSize, urls.size() - start);
    const GroupEnd end = co_await run_group(env, urls, start, count, given, answers.bodies);
    if (end == GroupEnd::FallBack) {
      co_await fall_back(env, urls, start, count, given, answers.bodies);
    } else if (end == GroupEnd::Unreachable) {
      // No fallback for an unreachable service: up to 24 more curl runs would most likely meet the
      // same failure.
      std::fill_n(answers.unreachable.begin() + static_cast<std::ptrdiff_t>(start), count, true);
    }
  }
  co_return answers;
}

asio::awaitable<BatchResult> run_curl_batch(const KickEnvironment& env, std::vector<std::string> urls,
                                            std::optional<KickCredentials> credentials) {
  auto run = run_curl_batch_answers(env, std::move(urls), std::move(credentials));
  BatchAnswers answers = co_await std::move(run);
  // For callers that need only the bodies; which URLs were unreachable is dropped here.
  co_return std::move(answers.bodies);
}

}  // namespace vantorel::services::kick_api
