#pragma once
// A small stand-in for std::format (which g++ 12 lacks): each "{}" in the pattern takes the next
// argument as written by operator<< (booleans as true/false, doubles as the shortest exact form).
#include <charconv>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace bramble::desktop {

namespace detail {
template <class T>
void put(std::ostringstream& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out << (value ? "true" : "false");
  } else if constexpr (std::is_floating_point_v<T>) {
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out << std::string_view(buffer, static_cast<std::size_t>(end - buffer));
  } else {
    out << value;
  }
}
}  // namespace detail

template <class... Args>
std::string format_text(std::string_view pattern, const Args&... args) {
  std::ostringstream out;
  auto next = [&](const auto& value) {
    auto hole = pattern.find("{}");
    out << pattern.substr(0, hole);
    if (hole == std::string_view::npos) {
      pattern = {};
      return;
    }
    detail::put(out, value);
    pattern.remove_prefix(hole + 2);
  };
  (next(args), ...);
  out << pattern;
  return out.str();
}

}  // namespace bramble::desktop
