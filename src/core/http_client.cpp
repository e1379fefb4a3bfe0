/*
 * Performs blocking GET requests with libcurl. Without a redirect filter, get makes one perform
 * call and libcurl follows redirects itself; with one, get calls perform once per hop and asks the
 * filter in between. Each perform call configures a new easy handle, collects or streams the body
 * through a Sink on its stack, and turns the outcome into a response or an AppError. Requests of
 * one client have its settings and its share handle in common, and libcurl guards the handle's
 * caches through the lock callbacks in Shared.
 */
#include "core/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <mutex>

namespace vantorel::core {

namespace {

std::once_flag g_curl_init;

// State of one perform call, reached by libcurl through a raw pointer, so it must outlive the
// transfer. `truncated` later tells a stop made here from a genuine write error.
struct Sink {
  std::string* body;
  std::size_t limit;
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
  bool follow = true;
  bool truncated = false;
  bool started = false;
  bool redirect = false;
};

bool is_redirect(long status) { return status >= 300 && status <= 399; }

// The first piece of a streamed body: a redirect's body is dropped, the final
// answer's headers are reported once.
void start_stream(Sink& sink) {
  if (sink.started) return;
  sink.started = true;
  long status = 0;
  curl_easy_getinfo(sink.easy, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  // With follow off, a 3xx answer that names a target is a hop for get to handle. One without a
  // target, such as 304, is a final answer and is reported like any other.
  if (!sink.follow && is_redirect(status) && curl_easy_getinfo(sink.easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    sink.redirect = true;
    return;
  }
  // libcurl reports an unknown length as -1, which becomes nullopt; an announced length of 0 stays
  // 0.
  curl_off_t length = -1;
  curl_easy_getinfo(sink.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (sink.request->on_headers) {
    sink.request->on_headers(status, length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                                 : std::nullopt);
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // A streamed body is not measured against max_body_bytes; the body sink decides when to stop.
  if (sink->request->body_sink) {
    start_stream(*sink);
    // Counting the dropped bytes as taken lets the transfer end normally, so perform can still
    // read the redirect's target.
    if (sink->redirect) return n;
    if (!sink->request->body_sink(std::string_view(data, n))) {
      sink->truncated = true;
      return 0;  // stops the transfer
    }
    return n;
  }
  // A piece that would pass the limit is dropped whole: with a limit of 100 and 90 bytes stored, a
  // piece of 10 fits, while one of 20 leaves the body at 90.
  if (sink->limit != 0 && sink->body->size() + n > sink->limit) {
    sink->truncated = true;
    return 0;  // stops the transfer
  }
  sink->body->append(data, n);
  return n;
}

// libcurl's progress callback: a non-zero answer aborts the transfer.
int on_transfer_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* request = static_cast<const HttpRequest*>(user);
  return request->stop_requested() ? 1 : 0;
}

bool has_control_characters(const std::string& value) {
  // Unsigned, because UTF-8 bytes from 0x80 up could be negative as plain char and would then
  // count as below 0x20.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

// One mutex for each kind of shared data, because libcurl locks the kinds separately. libcurl
// keeps this object's address, so it lives on the heap and only its ownership moves.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    // Runs before the mutexes are destroyed, since the cleanup itself still calls the lock
    // callbacks.
    if (share != nullptr) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientSettings settings) {
  // Global set-up has to come before other libcurl use and is done once, however many clients are
  // created.
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return fail(AppError::network("HTTP istemcisi oluşturulamadı"));
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(shared->share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      return fail(AppError::network("HTTP istemcisi oluşturulamadı"));
    }
  }
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings), std::move(shared)));
}

HttpClient::HttpClient(HttpClientSettings settings, std::unique_ptr<Shared> shared)
    : settings_(std::move(settings)), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::get(const HttpRequest& request) const {
  if (!request.redirect_filter) return perform(request, request.url, true);
  // Redirects are followed here, one hop at a time, so each target is checked first.
  std::string url = request.url;
  // With max_redirects 2, the redirects answered at hops 0 and 1 are followed and one at hop 2
  // fails, so at most three requests are made.
  for (long hop = 0;; ++hop) {
    auto response = perform(request, url, false);
    if (!response || response->status < 300 || response->status > 399 || response->redirect_url.empty()) {
      return response;
    }
    if (hop >= settings_.max_redirects) {
      return fail(AppError::network(fmt::format("too many redirects ({})", request.url)));
    }
    auto next = request.redirect_filter(response->redirect_url);
    if (!next) return fail(std::move(next.error()));
    url = std::move(*next);
  }
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& request, const std::string& url, bool follow) const {

  // A new handle carries over no options from an earlier request; connections can still be reused
  // through the share handle.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return fail(AppError::network("HTTP isteği başlatılamadı"));
  struct curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // A line break would start another header line, and a colon would end the name early, so both
    // are refused before the line is put together.
    if (has_control_characters(name) || has_control_characters(value) || name.find(':') != std::string::npos) {
      // No unique_ptr owns the list yet, so this early return must free it by hand.
      curl_slist_free_all(header_list);
      return fail(AppError::invalid_input("Geçersiz HTTP başlığı: " + name));
    }
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  }
  // libcurl does not copy the list, so it has to stay alive until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(header_list, &curl_slist_free_all);

  HttpResponse response;
  CURL* h = easy.get();
  Sink sink{&response.body, request.max_body_bytes, &request, h, follow};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  // Keeps libcurl from using signals for time-outs, which would affect the whole process and its
  // other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // When get follows the hops itself, each target is a request of its own and falls under this
  // first limit; the second covers redirects libcurl follows.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, settings_.max_redirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idle_connection_lifetime.count()));
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, settings_.tcp_nodelay ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.stop_requested) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_transfer_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request);
    // libcurl leaves progress reports off by default and would never call the function without
    // this.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(h);
  response.truncated = sink.truncated;
  // A stop by the limit or the body sink still counts as success, with `truncated` set; a stop
  // through stop_requested ends with a different code and fails.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.truncated)) {
    return fail(AppError::network(fmt::format("{} ({})", curl_easy_strerror(code), url)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (request.body_sink) start_stream(sink);  // an empty body still reports its headers
  // The string belongs to the easy handle, so it is copied before the handle is cleaned up on
  // return.
  char* final_url = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url != nullptr) {
    response.final_url = final_url;
  }
  char* redirect_url = nullptr;
  // libcurl gives the target as an absolute URL even for a relative Location, so get can request
  // it directly.
  if (!follow && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect_url) == CURLE_OK && redirect_url != nullptr) {
    response.redirect_url = redirect_url;
  }
  return response;
}

}  // namespace vantorel::core
