#include <bramble/keys/secret_key.hpp>

#include <sodium.h>

#include <algorithm>

namespace bramble::keys {

SecretKey::SecretKey() noexcept = default;

SecretKey::SecretKey(std::span<const std::uint8_t, kKeySize> bytes) noexcept {
  std::ranges::copy(bytes, bytes_.begin());
}

SecretKey::SecretKey(const SecretKey& other) noexcept : bytes_(other.bytes_) {}

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

SecretKey& SecretKey::operator=(const SecretKey& other) noexcept {
  bytes_ = other.bytes_;
  return *this;
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool operator==(const SecretKey& a, const SecretKey& b) noexcept {
  return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), kKeySize) == 0;
}

void wipe(std::string& text) noexcept {
  // The whole buffer: a shorter text may have been written over a longer secret.
  sodium_memzero(text.data(), text.capacity());
  text.clear();
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    text_ = std::move(other.text_);
    wipe(other.text_);
  }
  return *this;
}

SecretText::~SecretText() { wipe(text_); }

}  // namespace bramble::keys
