/*
 * Parses, generates, prints and hashes 16-byte identifiers. parse accepts 32 hex digits, or 36
 * with hyphens at positions 8, 13, 18 and 23, optionally inside braces or after a case-insensitive
 * urn:uuid: prefix, and returns nullopt for anything else. random fills the bytes and then stamps
 * the version and variant bits, and to_string prints the lowercase hyphenated form.
 */
#include "bramble/core/uuid.hpp"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace bramble::core {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (iequals_prefix(text, "urn:uuid:")) text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string_view digits = text;
  std::string compact;
  if (text.size() == 36) {
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
    compact.reserve(32);
    for (std::size_t i = 0; i < 36; ++i)
      if (i != 8 && i != 13 && i != 18 && i != 23) compact.push_back(text[i]);
    digits = compact;
  } else if (text.size() != 32) {
    return std::nullopt;
  }
  Uuid id;
  // Hex digits may be upper or lower case; any other character at any of the 32 places rejects the
  // whole text.
  for (std::size_t i = 0; i < 16; ++i) {
    int high = hex_value(digits[2 * i]);
    int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return id;
}

Uuid Uuid::random() {
  Uuid id;
  // RAND_bytes returns 1 on success; any other result refills every byte from std::random_device
  // instead.
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
    std::random_device device;
    for (auto& b : id.bytes) b = static_cast<std::uint8_t>(device());
  }
  // The top nibble of byte 6 becomes 4 (version 4), and the top two bits of byte 8 become 10; for
  // example 0xff in byte 8 turns into 0xbf.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

}  // namespace bramble::core

std::size_t std::hash<bramble::core::Uuid>::operator()(const bramble::core::Uuid& id) const noexcept {
  std::uint64_t a, b;
  // The halves are read in the machine's byte order, so hash values can differ between platforms
  // of different endianness.
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}
