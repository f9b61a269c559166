#pragma once
// The error value that crosses the core interfaces (tools, session stores, model providers,
// image loaders): a code, a sentence, an optional typed detail and the chain of causes.
#include <any>
#include <memory>
#include <string>
#include <utility>

namespace bramble::core {

struct Failure {
  std::string code;     // stable lower-case code ("not_found", "network", "tool_error", ...)
  std::string message;  // the sentence this link of the chain says
  std::any detail;      // a typed record such as ModelFailure or AccountBlocked, or empty
  std::shared_ptr<const Failure> cause;

  Failure() = default;
  Failure(std::string code_, std::string message_) : code(std::move(code_)), message(std::move(message_)) {}

  // A failure whose message is `what`, carrying `detail` (for example a ModelFailure).
  template <class Detail>
  static Failure of(std::string code, std::string what, Detail detail) {
    Failure f(std::move(code), std::move(what));
    f.detail = std::move(detail);
    return f;
  }

  // This failure put under a new link that says `message`; the code is kept unless given.
  Failure context(std::string message_, std::string code_ = {}) const;

  // The first detail of type T along the chain, from this link down; null when none.
  template <class T>
  const T* find() const {
    for (const Failure* f = this; f; f = f->cause.get())
      if (auto* d = std::any_cast<T>(&f->detail)) return d;
    return nullptr;
  }

  // The message followed by its causes, joined by ": " (repeated identical sentences once).
  std::string chain_text() const;
};

}  // namespace bramble::core
