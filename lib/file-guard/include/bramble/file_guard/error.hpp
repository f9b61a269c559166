// The file guard's error value: one sentence for the user or the model, without a final full
// stop, and the lower layer's message kept as its cause.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace bramble::file_guard {

struct Error {
  // Stable lower-case code: "refused" for a file the checks turned down, "guard_failed" when
  // the sandboxed check could not give an answer.
  std::string code;
  std::string message;
  std::string cause;

  // The message followed by ": " and the cause when there is one.
  std::string describe() const { return cause.empty() ? message : message + ": " + cause; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> refuse(std::string message, std::string cause = {}) {
  return std::unexpected(Error{"refused", std::move(message), std::move(cause)});
}

}  // namespace bramble::file_guard
