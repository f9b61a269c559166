#pragma once
// The error value of the card component. Refusals of what the model or the front end wrote carry
// one sentence addressed to the model; reading a stored card or answer set that this version
// cannot read carries the place where reading stopped.
#include <expected>
#include <string>

namespace bramble::ui_components {

struct Error {
  // "refused": text from the model or the front end that a card or an answer set does not take;
  // "invalid_json", "duplicate_member", "too_deep": JSON text that the strict reader refuses;
  // "unreadable": a stored card or answer set that does not have the stored form.
  std::string code;
  // For "refused", the sentence for the model, unchanged; otherwise a short description.
  std::string message;
  // The JSON path of the offending member ("components[0].label"); empty for the whole text.
  std::string path;

  bool operator==(const Error&) const = default;
};

inline Error refusal(std::string sentence) { return Error{"refused", std::move(sentence), {}}; }

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace bramble::ui_components
