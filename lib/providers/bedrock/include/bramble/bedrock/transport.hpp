#pragma once
// The HTTP client that every model call shares, with its time-outs and the retry timing.
#include "bramble/router_client/http.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace bramble::bedrock {

struct Transport {
  // Waits `delay` unless stop is requested first; false when it was cut short.
  using Sleep = std::function<bool(std::chrono::nanoseconds delay, std::stop_token stop)>;

  std::shared_ptr<router_client::HttpClient> client;
  std::chrono::seconds reply_timeout{300};       // named in the time-out texts
  std::chrono::nanoseconds base_delay{500'000'000};  // the first retry's wait, doubled for each retry
  std::chrono::nanoseconds wait_budget{30'000'000'000};  // the most one attempt waits in all
  std::chrono::nanoseconds drain_limit{1'000'000'000};   // how long the rest of a finished reply is read
  Sleep sleep = interruptible_sleep;

  // The process-wide transport: connection time-out 15 s, keep-alive after 30 s with probes
  // every 10 s, 300 s of silence allowed, no overall limit. Built once, safely under
  // concurrent first use; copies share the client and its connection pool.
  static Transport shared();

  static bool interruptible_sleep(std::chrono::nanoseconds delay, std::stop_token stop);
};

}  // namespace bramble::bedrock
