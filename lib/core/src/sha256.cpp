/*
 * Computes SHA-256 digests with OpenSSL's EVP interface and renders them as lowercase hex.
 * Sha256Sink keeps one digest context across write calls for streamed input. The free functions
 * hash a whole buffer in one call.
 */
#include "bramble/core/sha256.hpp"

#include <openssl/evp.h>

namespace bramble::core {

// State owns the EVP context: it is allocated and initialised on construction and freed on
// destruction.
struct Sha256Sink::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  State() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Sink::Sha256Sink() : state_(std::make_unique<State>()) {}
Sha256Sink::~Sha256Sink() = default;

void Sha256Sink::write(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

// Re-initialising after the final step lets the same sink hash a new stream. Each result covers
// everything written since the previous finish.
std::string Sha256Sink::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &length);
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::array<std::uint8_t, 32> sha256_bytes(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  auto digest = sha256_bytes(bytes);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Each byte becomes two characters, high nibble first, so byte 0xA5 becomes "a5".
std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

}  // namespace bramble::core
