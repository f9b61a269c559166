#include <bramble/keys/error.hpp>

namespace bramble::keys {

std::string Error::describe() const {
  if (cause.empty()) return message;
  return message + ": " + cause;
}

Error Error::wrapped(std::string_view outer_code, std::string_view outer_message) const {
  return Error{std::string(outer_code), std::string(outer_message), describe()};
}

}  // namespace bramble::keys
