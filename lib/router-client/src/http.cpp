/*
 * Runs each HTTP exchange on its own libcurl multi handle, so the thread that calls send,
 * next_chunk, drain or read_all is the one that moves the transfer forward. HttpClient::Shared
 * owns a curl share handle that pools connections, DNS results and TLS sessions, guarded by one
 * mutex per kind of shared data, and every Exchange holds it by shared_ptr. send configures an
 * easy handle whose callbacks write the reply head, body bytes and activity times into the
 * Exchange, then drives it until the final head is complete. The HttpReply then drives it further
 * on each read, and a failure, once stored in the Exchange, is returned again by every later read.
 */
#include "bramble/router_client/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <stop_token>

namespace bramble::router_client {
namespace {

using Clock = std::chrono::steady_clock;

// Sequences of different length are unequal; only A to Z are folded, so bytes outside ASCII
// letters must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Spaces and tabs go from the front, but CR and LF only from the back, because curl hands each
// header line over with its line ending still attached: "  text/plain\r\n" gives "text/plain".
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// call_once runs curl's process-wide set-up exactly once, whichever thread builds the first
// client, and before any share or easy handle exists.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// A linear scan in order, so with duplicate names the earliest wins; the view points into
// `headers` and is valid only while that vector is alive and unchanged.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (iequals(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

// Causes are appended in order: message "A" with causes "B" and "C" gives "A: B: C"; with no
// causes it is just the message.
std::string HttpError::text() const {
  std::string out = message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

// The connection pool, DNS cache and TLS sessions that every exchange of one client shares.
struct HttpClient::Shared {
  HttpSettings settings;
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data value, indexed by it, so connection, DNS and session data lock
  // independently; the requested access kind is ignored and every lock is exclusive.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // `this` becomes the share's user data for the lock callbacks, which is why copying is deleted
  // and the object lives behind a shared_ptr at one fixed address.
  explicit Shared(HttpSettings s) : settings(s) {
    global_init();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Runs only once the client and every Exchange have released it, so no easy handle still uses
  // the share.
  ~Shared() { curl_share_cleanup(share); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// State of one request and its reply. curl's callbacks receive a raw pointer to it, so it stays
// behind a unique_ptr and only that pointer ever moves. `shared` is declared first, so it is
// destroyed last, after the destructor body has detached the easy handle from the share.
struct HttpReply::Exchange {
  std::shared_ptr<HttpClient::Shared> shared;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // The body is handed to curl through CURLOPT_POSTFIELDS, which reads this buffer in place
  // instead of copying it, so it must live as long as the easy handle.
  std::string request_body;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  std::uint16_t status = 0;
  // Each response head fills `block` afresh; only a final head (status 200 or above) is moved into
  // `headers`.
  Headers block;  // the header block being received
  Headers headers;
  bool head_done = false;
  std::string pending;  // body bytes not yet handed out

  // Set by the pre-request callback; it separates Connect failures from Send and Timeout ones and
  // switches on the read time-out in drive.
  bool connected = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<HttpError> failure;  // set once the exchange failed; repeated on later reads
  // The moment of the last sign of life; drive measures the read time-out from it.
  Clock::time_point last_activity = Clock::now();
  // The progress callback fires periodically even when nothing moves, so activity counts only when
  // these byte totals change.
  curl_off_t last_up = 0;
  curl_off_t last_down = 0;

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // The easy handle leaves the multi handle before either is cleaned up, and the header list is
  // freed last because the easy handle refers to it.
  ~Exchange() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
  }

  // Called once per header line. A status line starts a new block and a blank line closes it. For
  // example, "HTTP/1.1 100 Continue" followed by a blank line is dropped (code 100), then
  // "HTTP/1.1 200 OK", "Content-Type: x" and a blank line publish status 200 with one header.
  // Lines without a colon are ignored, and returning the full length tells curl the line was
  // accepted.
  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto& self = *static_cast<Exchange*>(self_ptr);
    const size_t length = size * count;
    self.last_activity = Clock::now();
    if (self.head_done) return length;  // trailers are not read
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      self.block.clear();
    } else if (trim_ows(line).empty()) {
      long code = 0;
      curl_easy_getinfo(self.easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {  // 1xx blocks are skipped
        self.status = static_cast<std::uint16_t>(code);
        self.headers = std::move(self.block);
        self.head_done = true;
      }
      self.block.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self.block.push_back(Header{std::string(trim_ows(line.substr(0, colon))),
                                  std::string(trim_ows(line.substr(colon + 1)))});
    }
    return length;
  }

  // Accepting the whole count keeps the transfer going, since a shorter return would make curl
  // abort it. Bytes simply accumulate in `pending` until a reader takes them.
  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto& self = *static_cast<Exchange*>(self_ptr);
    self.pending.append(data, size * count);
    self.last_activity = Clock::now();
    return size * count;
  }

  // Returning 0 lets the transfer continue; only changed totals refresh the activity time.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& self = *static_cast<Exchange*>(self_ptr);
    if (up != self.last_up || down != self.last_down) {
      self.last_up = up;
      self.last_down = down;
      self.last_activity = Clock::now();
    }
    return 0;
  }

  // curl calls this once the connection is up, just before the request goes out.
  static int on_connected(void* self_ptr, char*, char*, int, int) {
    auto& self = *static_cast<Exchange*>(self_ptr);
    self.connected = true;
    self.last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  // curl's own error text becomes the message, and the error buffer's detail becomes a cause only
  // if it differs once trailing line endings are stripped. The kind depends on how far the
  // exchange got. A time-out before connecting counts as Connect, after connecting as Timeout. Any
  // other code counts as Other once the head had arrived, as Send if connected before the head,
  // and as Connect otherwise.
  HttpError curl_failure(CURLcode code) const {
    HttpError error;
    error.message = curl_easy_strerror(code);
    error.undecodable_body = code == CURLE_BAD_CONTENT_ENCODING;
    if (error_buffer[0] != '\0') {
      std::string detail(error_buffer.data());
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      if (detail != error.message) error.causes.push_back(std::move(detail));
    }
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
        error.kind = HttpErrorKind::Connect;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        error.kind = connected ? HttpErrorKind::Timeout : HttpErrorKind::Connect;
        break;
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
      case CURLE_BAD_FUNCTION_ARGUMENT:
      case CURLE_OUT_OF_MEMORY:
        error.kind = HttpErrorKind::Other;
        break;
      default:
        error.kind = head_done ? HttpErrorKind::Other
                               : (connected ? HttpErrorKind::Send : HttpErrorKind::Connect);
        break;
    }
    return error;
  }

  // Runs the transfer until `ready` holds, the transfer ends, the stop token fires or the
  // connection stays silent for longer than the read time-out.
  template <class Ready>
  std::expected<void, HttpError> drive(std::stop_token stop, Ready ready,
                                       std::optional<Clock::time_point> deadline = std::nullopt) {
    // An earlier failure is returned again without touching curl.
    if (failure) return std::unexpected(*failure);
    // Wakes a pending curl_multi_poll as soon as stop is requested, so cancellation does not wait
    // out the poll; the callback is unregistered when drive returns.
    std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi); });
    const auto limit = shared->settings.read_timeout;
    while (true) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      // Collects the completion message; `result` keeps curl's final code for the checks below.
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
          finished = true;
          result = message->data.result;
        }
      }
      // Checked before `finished`, so a head or bytes delivered by the same perform call that
      // ended the transfer are still handed over.
      if (ready()) return {};
      if (finished) {
        if (result != CURLE_OK) return fail(curl_failure(result));
        // A clean end returns success even when `ready` never held; callers tell the end apart by
        // their own state (no bytes pending, or no head).
        return {};
      }
      if (stop.stop_requested()) {
        return fail(HttpError{HttpErrorKind::Cancelled, "the request was cancelled", {}});
      }
      // Before the connection is up, the read time-out does not apply and the connect phase is
      // bounded by curl's connect time-out; polls stay at most one second apart so the stop flag
      // is rechecked.
      int wait_ms = 1000;
      if (connected) {
        const auto silent = Clock::now() - last_activity;
        if (silent >= limit) {
          return fail(HttpError{HttpErrorKind::Timeout, "nothing arrived within the read time-out", {}});
        }
        // Wait only until the silence would reach the limit: with a 300000 ms limit and 299500 ms
        // of silence, the wait is 500 ms.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(limit - silent);
        wait_ms = static_cast<int>(std::min<std::int64_t>(remaining.count(), 1000));
      }
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        // A passed deadline returns success with the transfer unfinished; only drain passes one.
        if (left.count() <= 0) return {};
        wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, left.count()));
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  // The copy stored in `failure` is what later calls to drive return.
  std::unexpected<HttpError> fail(HttpError error) {
    failure = error;
    return std::unexpected(std::move(error));
  }
};

HttpReply::HttpReply(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
HttpReply::HttpReply(HttpReply&&) noexcept = default;
HttpReply& HttpReply::operator=(HttpReply&&) noexcept = default;
HttpReply::~HttpReply() = default;

std::uint16_t HttpReply::status() const { return exchange_->status; }
const Headers& HttpReply::headers() const { return exchange_->headers; }

// Bytes already buffered are handed out before any error, since the failure stays stored in the
// Exchange and surfaces on the next call. An empty optional means the transfer ended cleanly with
// nothing pending. The swap leaves `pending` empty for the next callbacks.
std::expected<std::optional<std::string>, HttpError> HttpReply::next_chunk(std::stop_token stop) {
  auto& exchange = *exchange_;
  if (exchange.pending.empty()) {
    auto driven = exchange.drive(stop, [&] { return !exchange.pending.empty(); });
    if (!driven && exchange.pending.empty()) return std::unexpected(driven.error());
  }
  if (exchange.pending.empty()) return std::optional<std::string>();
  std::string chunk;
  chunk.swap(exchange.pending);
  return std::optional<std::string>(std::move(chunk));
}

// Runs with no stop token, so only `limit` bounds it. Each drive returns as soon as bytes arrive,
// and those bytes are discarded; a zero limit only clears what is pending. A failure ends the loop
// and stays stored in the Exchange.
void HttpReply::drain(std::chrono::nanoseconds limit) {
  auto& exchange = *exchange_;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  exchange.pending.clear();
  while (!exchange.finished && !exchange.failure && Clock::now() < deadline) {
    auto driven = exchange.drive({}, [&] { return !exchange.pending.empty(); }, deadline);
    exchange.pending.clear();
    if (!driven) return;
  }
}

// On error, the part of the body already read is discarded and only the error is returned.
std::expected<std::string, HttpError> HttpReply::read_all(std::stop_token stop) {
  std::string body;
  while (true) {
    auto chunk = next_chunk(stop);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return body;
    body += **chunk;
  }
}

HttpClient::HttpClient(HttpSettings settings) : shared_(std::make_shared<Shared>(settings)) {}

const HttpSettings& HttpClient::settings() const { return shared_->settings; }

// Builds the Exchange before any check, so an early return still frees whichever curl handle was
// created, through the Exchange's destructor.
std::expected<HttpReply, HttpError> HttpClient::send(HttpRequest request, std::stop_token stop) const {
  auto exchange = std::make_unique<HttpReply::Exchange>();
  exchange->shared = shared_;
  exchange->request_body = std::move(request.body);
  exchange->multi = curl_multi_init();
  exchange->easy = curl_easy_init();
  if (!exchange->multi || !exchange->easy) {
    return std::unexpected(HttpError{HttpErrorKind::Other, "the HTTP client could not start a request", {}});
  }
  bool has_content_type = false;
  for (const auto& header : request.headers) {
    const std::string line = header.name + ": " + header.value;
    exchange->header_list = curl_slist_append(exchange->header_list, line.c_str());
    if (iequals(header.name, "Content-Type")) has_content_type = true;
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  exchange->header_list = curl_slist_append(exchange->header_list, "Expect:");
  // curl would otherwise label a bodiless POST as a form.
  if (!has_content_type) exchange->header_list = curl_slist_append(exchange->header_list, "Content-Type:");

  const auto& settings = shared_->settings;
  CURL* easy = exchange->easy;
  HttpReply::Exchange* self = exchange.get();
  // curl copies string options such as the URL and method, so `request` may go out of scope once
  // send returns.
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Redirect following is not switched on, so a 3xx status comes back as the reply itself.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // GET never sends a body; POST always does; any other method sends `body` under its own verb
  // when has_body is set (PUT goes out as a POST carrying the verb PUT), and otherwise just the
  // verb with no body.
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST" || request.has_body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, exchange->request_body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(exchange->request_body.size()));
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, exchange->header_list);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  // Zero leaves curl with no overall limit, matching the meaning of overall_timeout.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.overall_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keepalive_idle.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.keepalive_interval.count()));
  // Keeps curl from using signals for its time-outs, which matters when several threads run
  // exchanges at once.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange->error_buffer.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpReply::Exchange::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, self);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpReply::Exchange::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, self);
  // Progress reporting must be on, or the transfer-info callback is never called.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &HttpReply::Exchange::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, self);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &HttpReply::Exchange::on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, self);
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  curl_multi_add_handle(exchange->multi, easy);

  // A clean end without a complete head is reported as a Send failure just below; the Exchange
  // moves into the reply as a pointer, so `self` in the callbacks stays valid.
  auto head = exchange->drive(stop, [self] { return self->head_done; });
  if (!head) return std::unexpected(head.error());
  if (!exchange->head_done) {
    return std::unexpected(HttpError{HttpErrorKind::Send, "the server closed the connection without a reply", {}});
  }
  return HttpReply(std::move(exchange));
}

}  // namespace bramble::router_client
