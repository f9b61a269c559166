#pragma once
// SHA-256 digests as 64 lower-case hexadecimal digits, on OpenSSL.
#include "bramble/core/json_text.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bramble::core {

std::string sha256_hex(std::string_view bytes);
std::array<std::uint8_t, 32> sha256_bytes(std::string_view bytes);
std::string to_hex(std::string_view bytes);  // lower-case

// A streaming digest that JSON writers can write into.
class Sha256Sink final : public ByteSink {
 public:
  Sha256Sink();
  ~Sha256Sink() override;
  Sha256Sink(const Sha256Sink&) = delete;
  Sha256Sink& operator=(const Sha256Sink&) = delete;
  void write(std::string_view bytes) override;
  // Ends the digest; the sink starts over afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace bramble::core
