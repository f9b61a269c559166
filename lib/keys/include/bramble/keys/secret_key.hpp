#pragma once
// Owning holders of key material that zero their bytes when dropped.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bramble::keys {

inline constexpr std::size_t kKeySize = 32;

// 32 bytes of key material. Copies are independent; every copy is zeroed (sodium_memzero) when
// destroyed, and a moved-from key is zeroed at once.
class SecretKey {
 public:
  SecretKey() noexcept;  // all zero
  explicit SecretKey(std::span<const std::uint8_t, kKeySize> bytes) noexcept;
  SecretKey(const SecretKey& other) noexcept;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(const SecretKey& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey();

  std::span<const std::uint8_t, kKeySize> bytes() const noexcept { return bytes_; }
  std::span<std::uint8_t, kKeySize> mutable_bytes() noexcept { return bytes_; }

  // Constant-time comparison.
  friend bool operator==(const SecretKey& a, const SecretKey& b) noexcept;

 private:
  std::array<std::uint8_t, kKeySize> bytes_{};
};

// A text that holds key material (hex digits, a recovery text, an SQL key clause); zeroed when
// destroyed. Moves carry the text over and zero the source.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) noexcept : text_(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  std::string_view view() const noexcept { return text_; }
  const char* c_str() const noexcept { return text_.c_str(); }
  std::size_t size() const noexcept { return text_.size(); }

 private:
  std::string text_;
};

// Zeroes every byte of the string's buffer (up to its capacity) and empties it.
void wipe(std::string& text) noexcept;

}  // namespace bramble::keys
