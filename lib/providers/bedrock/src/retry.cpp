/*
 * Sends requests with retries and classifies failures. attempt posts the body through the router
 * and returns the first 2xx reply. Otherwise it maps the HTTP status, transport error or router
 * refusal to a Failure and an optional delay via the classify functions. It retries only when a
 * delay exists, below kMaxRetries and within transport.wait_budget. Delays come from the
 * retry-after-ms or retry-after headers, or else double from base_delay on each retry. Other
 * helpers build failures, attach request ids and clip messages; Transport::shared provides one
 * HTTP client for the whole process.
 */
#include "bramble/bedrock/retry.hpp"

#include "bramble/bedrock/event_stream.hpp"

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

namespace bramble::bedrock {
namespace {

using core::ErrorKind;
using router_client::HttpError;
using router_client::HttpErrorKind;

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal floating-point number of seconds as a duration rounded to the nearest nanosecond
// (half to even); nothing when negative, not finite or too large.
std::optional<std::chrono::nanoseconds> seconds_duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  // Very large values are rejected here, before the multiplication and the conversion to an
  // integer count.
  if (seconds >= 18446744073709551616.0) return std::nullopt;
  const double nanos = std::nearbyint(seconds * 1e9);
  constexpr auto kMax = std::chrono::nanoseconds::max().count();
  if (nanos >= static_cast<double>(kMax)) return std::chrono::nanoseconds::max();  // far beyond any budget
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

// from_chars rejects a leading '+', so one '+' is removed by hand, and "++1" and "+-1" are
// rejected. Negative values still parse here; seconds_duration rejects them later.
std::optional<double> decimal(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  double value = 0;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data(), last, value, std::chars_format::general);
  if (end != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) return std::nullopt;
  // On out-of-range input from_chars leaves value unset, so strtod supplies an infinity or a tiny
  // value instead; seconds_duration then rejects or rounds it.
  if (ec == std::errc::result_out_of_range) value = std::strtod(std::string(text).c_str(), nullptr);
  return value;
}

// Example: 503 gives "503 Service Unavailable"; a code with no phrase gives the number alone.
std::string status_text(std::uint16_t status) {
  std::string text = std::to_string(status);
  const auto phrase = reason_phrase(status);
  if (!phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

std::string request_failed(const HttpError& error) { return "the request to Bedrock failed: " + error.text(); }

// One outcome of a send: the error, and the delay after which it may be tried again.
struct Classified {
  core::Failure error;
  std::optional<std::chrono::nanoseconds> delay;
};

// Example: with a base of 1 s, retries 0, 1 and 2 wait 1 s, 2 s and 4 s.
std::chrono::nanoseconds normal_delay(const Transport& transport, int retries) {
  return transport.base_delay * (1 << retries);
}

Classified classify_status(const Transport& transport, int retries, router_client::HttpReply& reply,
                           std::stop_token stop) {
  const auto status = reply.status();
  const auto id = router_client::request_id(reply.headers());
  const auto type = error_type(reply.headers());

  static constexpr std::string_view kRetriedTypes[] = {"ThrottlingException", "ModelTimeoutException",
                                                        "ModelNotReadyException", "InternalServerException",
                                                        "ServiceUnavailableException"};
  bool retried = status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
  // A listed status or a listed x-amzn-errortype is enough to make the error retryable.
  for (auto t : kRetriedTypes) retried = retried || (type && *type == t);
  std::optional<std::chrono::nanoseconds> delay;
  if (retried) {
    delay = retry_after(reply.headers());
    if (!delay) delay = normal_delay(transport, retries);
  }

  // If reading the body fails, the text is empty and the message falls back to the trimmed empty
  // body.
  auto body = reply.read_all(stop);
  const std::string text = body ? valid_utf8(*body) : std::string();
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  std::string message;
  // A JSON "message" is preferred, then "Message", then the raw trimmed body. Example detail:
  // "Bedrock 429 Too Many Requests: Rate exceeded (ThrottlingException)".
  if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) {
    message = parsed["message"].get<std::string>();
  } else if (parsed.is_object() && parsed.contains("Message") && parsed["Message"].is_string()) {
    message = parsed["Message"].get<std::string>();
  } else {
    message = std::string(trim(text));
  }
  message = clip(message);

  std::string detail = "Bedrock " + status_text(status);
  if (!message.empty()) detail += ": " + message;
  if (type) detail += " (" + *type + ")";

  // A context overflow is never retried, even when the status is otherwise retryable.
  if (status == 413 || (status == 400 && too_long(message))) return {context_overflow(detail, id), std::nullopt};

  ErrorKind kind = ErrorKind::server_error;
  // The error type decides the kind before the status does.
  if (type && (*type == "ServiceUnavailableException" || *type == "ModelNotReadyException" ||
               *type == "ThrottlingException")) {
    kind = ErrorKind::server_busy;
  } else if (status == 403) {
    kind = ErrorKind::model_unavailable;
  } else if (status == 429 || status == 503) {
    kind = ErrorKind::server_busy;
  }
  return {model_failure(kind, std::move(detail), id), delay};
}

// Only connect and send failures get a delay; timeouts, cancellation and other errors end the
// attempt at once.
Classified classify_transport(const Transport& transport, int retries, const HttpError& error) {
  switch (error.kind) {
    case HttpErrorKind::Connect:
    case HttpErrorKind::Send:
      return {model_failure(ErrorKind::network, request_failed(error)), normal_delay(transport, retries)};
    case HttpErrorKind::Timeout:
      return {model_failure(ErrorKind::server_busy, "Bedrock did not start replying within " +
                                                        std::to_string(transport.reply_timeout.count()) + " s"),
              std::nullopt};
    case HttpErrorKind::Cancelled:
      return {model_failure(ErrorKind::interrupted, "the request to Bedrock was cancelled"), std::nullopt};
    case HttpErrorKind::Other:
      break;
  }
  return {model_failure(ErrorKind::network, request_failed(error)), std::nullopt};
}

// Gives nothing when the failure is not a router refusal, so attempt returns such failures
// unchanged.
std::optional<Classified> classify_refusal(const Transport& transport, int retries, const core::Failure& error) {
  const auto* refusal = error.find<router_client::RouterRefusal>();
  if (!refusal) return std::nullopt;
  using account_api::ErrorCode;
  ErrorKind kind = ErrorKind::server_error;
  if (refusal->code == ErrorCode::ModelNotAllowed || refusal->code == ErrorCode::ModelUnavailable) {
    kind = ErrorKind::model_unavailable;
  } else if (refusal->code == ErrorCode::TooManyStreams) {
    kind = ErrorKind::too_many_replies;
  }
  std::optional<std::chrono::nanoseconds> delay;
  // Only internal and upstream errors are retried.
  if (refusal->code == ErrorCode::Internal || refusal->code == ErrorCode::UpstreamError) {
    delay = normal_delay(transport, retries);
  }
  return Classified{model_failure(kind, refusal->display(), refusal->request_id), delay};
}

// The detail of type T in the chain, copying the links above it so that it can be changed.
template <class T>
T* find_mutable(core::Failure& failure) {
  if (auto* detail = std::any_cast<T>(&failure.detail)) return detail;
  if (!failure.cause) return nullptr;
  if (!failure.cause->find<T>()) return nullptr;
  // Causes are shared pointers, so the cause is copied before being changed, and only when the
  // wanted detail exists below; other holders of the old cause are unaffected.
  auto copy = std::make_shared<core::Failure>(*failure.cause);
  T* found = find_mutable<T>(*copy);
  failure.cause = std::move(copy);
  return found;
}

}  // namespace

core::Failure model_failure(ErrorKind kind, std::string detail, std::optional<std::string> request_id) {
  return core::ModelFailure{kind, std::move(request_id), std::move(detail)}.to_failure();
}

core::Failure context_overflow(std::string detail, std::optional<std::string> request_id) {
  return core::ContextOverflow{std::nullopt, std::move(request_id), std::move(detail)}.to_failure();
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Keeps the text before any ':'. Example: "ThrottlingException:extra" gives "ThrottlingException";
// empty or blank values give nothing.
std::optional<std::string> error_type(const router_client::Headers& headers) {
  const auto value = router_client::clean_header(headers, "x-amzn-errortype");
  if (!value) return std::nullopt;
  const auto type = trim(value->substr(0, value->find(':')));
  if (type.empty()) return std::nullopt;
  return std::string(type);
}

// retry-after-ms wins when it parses: "1500" gives 1.5 s. A retry-after that is not a number, such
// as a date, gives nothing.
std::optional<std::chrono::nanoseconds> retry_after(const router_client::Headers& headers) {
  if (const auto ms = router_client::clean_header(headers, "retry-after-ms")) {
    if (const auto value = decimal(*ms)) return seconds_duration(*value / 1000.0);
  }
  if (const auto seconds = router_client::clean_header(headers, "retry-after")) {
    if (const auto value = decimal(*seconds)) return seconds_duration(*value);
  }
  return std::nullopt;
}

// Both cases use the interrupted kind, which makes them eligible for RetryingReply's single
// resend.
core::Failure read_error(const HttpError& error, std::chrono::seconds timeout) {
  if (error.kind == HttpErrorKind::Timeout) {
    return model_failure(ErrorKind::interrupted,
                         "Bedrock went quiet mid-reply: nothing arrived for " + std::to_string(timeout.count()) + " s");
  }
  return model_failure(ErrorKind::interrupted, "the connection to Bedrock broke off mid-reply: " + error.text());
}

// Sets the id on the first ContextOverflow or, failing that, ModelFailure found in the chain;
// otherwise wraps the whole chain text in a new server_error failure.
core::Failure with_request_id(core::Failure error, const std::optional<std::string>& request_id) {
  if (auto* overflow = find_mutable<core::ContextOverflow>(error)) {
    overflow->request_id = request_id;
    return error;
  }
  if (auto* failure = find_mutable<core::ModelFailure>(error)) {
    failure->request_id = request_id;
    return error;
  }
  return model_failure(ErrorKind::server_error, error.chain_text(), request_id);
}

std::string clip(std::string_view text) {
  // Count Unicode scalar values by their lead bytes.
  std::size_t characters = 0;
  // Lead bytes are those that do not match 10xxxxxx. On the 501st character the text is cut just
  // before it and a marker is appended, so at most 500 characters are kept.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (++characters == 501) return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
    }
  }
  return std::string(text);
}

// Lowercases ASCII, then looks for any of the listed phrases.
bool too_long(std::string_view text) {
  std::string lowered(text);
  for (auto& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view needle :
       {"input is too long", "prompt is too long", "too many tokens", "context window", "context length"}) {
    if (lowered.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::expected<router_client::HttpReply, core::Failure> attempt(const Transport& transport,
                                                               const router_client::RouterClient& router,
                                                               std::string_view path, const std::string& body,
                                                               std::stop_token stop) {
  if (body.size() > kMaxBodyBytes) {
    // Megabytes are rounded up: 1048577 bytes is reported as 2 MB.
    const auto megabytes = (body.size() + 1048575) / 1048576;
    return std::unexpected(
        context_overflow("the request is " + std::to_string(megabytes) + " MB, more than the Tidemark server accepts"));
  }
  int retries = 0;
  std::chrono::nanoseconds waited{0};
  while (true) {
    auto sent = router.post(*transport.client, path, body, "application/json", stop);
    std::optional<Classified> outcome;
    if (sent) {
      if (sent->status() >= 200 && sent->status() <= 299) return std::move(*sent);
      outcome = classify_status(transport, retries, *sent, stop);
    } else if (const auto* http = sent.error().find<router_client::HttpError>()) {
      outcome = classify_transport(transport, retries, *http);
    } else {
      outcome = classify_refusal(transport, retries, sent.error());
      if (!outcome) return std::unexpected(std::move(sent.error()));  // account and token errors, unchanged
    }
    // Stops with the latest error when there is no delay, the retry limit is reached, or this
    // delay would push the total wait past the budget.
    if (!outcome->delay || retries >= kMaxRetries || waited + *outcome->delay > transport.wait_budget) {
      return std::unexpected(std::move(outcome->error));
    }
    if (!transport.sleep(*outcome->delay, stop)) return std::unexpected(std::move(outcome->error));
    waited += *outcome->delay;
    ++retries;
  }
}

bool Transport::interruptible_sleep(std::chrono::nanoseconds delay, std::stop_token stop) {
  std::mutex mutex;
  // The mutex and condition variable are local, so only the stop token or the timeout can end the
  // wait.
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return !cv.wait_for(lock, stop, delay, [] { return false; });
}

Transport Transport::shared() {
  // A function-local static is built once, with thread-safe initialisation; callers receive copies
  // whose client pointer all refers to the same HttpClient.
  static const Transport transport = [] {
    Transport t;
    t.client = std::make_shared<router_client::HttpClient>(router_client::HttpSettings{
        .connect_timeout = std::chrono::seconds(15),
        .keepalive_idle = std::chrono::seconds(30),
        .keepalive_interval = std::chrono::seconds(10),
        .read_timeout = std::chrono::seconds(300),
    });
    return t;
  }();
  return transport;
}

}  // namespace bramble::bedrock
