#pragma once
// The error value of the sandbox: a stable lower-case code, the sentence for the user or the
// model, and the text of the lower layer's error it wraps (empty when there is none).
#include <string>
#include <system_error>

namespace bramble::wasm_exec {

struct Error {
  std::string code;
  std::string message;
  std::string cause;

  // The message followed by its cause, for logs and tests.
  std::string describe() const { return cause.empty() ? message : message + ": " + cause; }

  static Error make(std::string code, std::string message, std::string cause = {}) {
    return Error{std::move(code), std::move(message), std::move(cause)};
  }
  // A host step that failed with an operating-system error.
  static Error os(std::string message, int errnum) {
    return Error{"os", std::move(message), std::generic_category().message(errnum)};
  }
  static Error os(std::string message, const std::error_code& ec) {
    return Error{"os", std::move(message), ec.message()};
  }
};

}  // namespace bramble::wasm_exec
