/*
 * Wraps failures in context and flattens them to text. context copies this failure in as the cause
 * of a new one, keeping the old code when none is given. chain_text joins the messages from outer
 * to inner.
 */
#include "bramble/core/failure.hpp"

namespace bramble::core {

Failure Failure::context(std::string message_, std::string code_) const {
  Failure outer(code_.empty() ? code : std::move(code_), std::move(message_));
  outer.cause = std::make_shared<const Failure>(*this);
  return outer;
}

std::string Failure::chain_text() const {
  std::string text;
  const std::string* previous = nullptr;
  for (const Failure* f = this; f; f = f->cause.get()) {
    // Empty messages and messages equal to the last one kept are skipped. So "a" over "a" over "b"
    // reads "a: b".
    if (f->message.empty() || (previous && *previous == f->message)) continue;
    if (!text.empty()) text += ": ";
    text += f->message;
    previous = &f->message;
  }
  return text;
}

}  // namespace bramble::core
