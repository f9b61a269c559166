#pragma once
// UUIDs of chats and projects: 16 bytes, written as lower-case hyphenated 8-4-4-4-12 text.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bramble::core {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Reads the common text forms: hyphenated, 32 digits without hyphens, in braces, or with the
  // "urn:uuid:" prefix; hexadecimal digits in either case.
  static std::optional<Uuid> parse(std::string_view text);
  // A random (version 4) UUID from the system's secure random source.
  static Uuid random();

  std::string to_string() const;  // lower-case, hyphenated
  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;
  bool operator==(const Uuid&) const = default;
};

}  // namespace bramble::core

template <>
struct std::hash<bramble::core::Uuid> {
  std::size_t operator()(const bramble::core::Uuid& id) const noexcept;
};
