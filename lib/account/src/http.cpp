#include "bramble/account/http.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

namespace bramble::account {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct Exchange {
  Response response;
  Headers block;
  std::stop_token stop;

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto& self = *static_cast<Exchange*>(self_ptr);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      self.block.clear();
    } else if (trim_ows(line).empty()) {
      self.response.headers = std::move(self.block);  // the last block is the final reply's
      self.block.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self.block.push_back(Header{std::string(trim_ows(line.substr(0, colon))),
                                  std::string(trim_ows(line.substr(colon + 1)))});
    }
    return size * count;
  }
  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    static_cast<Exchange*>(self_ptr)->response.body.append(data, size * count);
    return size * count;
  }
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(self_ptr)->stop.stop_requested() ? 1 : 0;
  }
};

}  // namespace

struct Http::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    global_init();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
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

Http::Http(std::chrono::milliseconds overall_timeout)
    : timeout_(overall_timeout), shared_(std::make_shared<Shared>()) {}

std::expected<Response, SendFailure> Http::send(const Request& request, std::stop_token stop) const {
  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(SendFailure::NotSent);
  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& header : request.headers) {
    const std::string line = header.name + ": " + header.value;
    list = curl_slist_append(list, line.c_str());
    if (router_client::first_header({header}, "Content-Type")) has_content_type = true;
  }
  list = curl_slist_append(list, "Expect:");
  // curl would otherwise label a bodiless POST as a form.
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");

  Exchange exchange;
  exchange.stop = stop;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST" || request.body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    static const std::string empty;
    const std::string& bytes = request.body ? *request.body : empty;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes.data());
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);

  const CURLcode result = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  curl_slist_free_all(list);
  if (result == CURLE_BAD_CONTENT_ENCODING) return std::unexpected(SendFailure::UndecodableBody);
  if (result != CURLE_OK) return std::unexpected(SendFailure::NotSent);
  exchange.response.status = static_cast<std::uint16_t>(status);
  return std::move(exchange.response);
}

}  // namespace bramble::account
