/*
 * Encodes bytes as standard padded base64 and decodes it back, refusing any text that is not in
 * canonical form. Encoding packs each three bytes into a 24-bit value and cuts it into four 6-bit
 * indices into kAlphabet. Decoding reverses this through a 256-entry table built once from the
 * same alphabet, so both directions always agree on it.
 */
#include "base64.hpp"

#include <array>

namespace bramble::file_guard {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte gives 8 bits, enough for two characters (6 bits, then 2 bits padded with
  // zeros), followed by two pad signs; two leftover bytes give three characters and one pad sign.
  if (bytes.size() - i == 1) {
    const unsigned v = at(i) << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (bytes.size() - i == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
  }();
  // Padding is required, so any length that is not a multiple of four is refused; an empty text
  // decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // A pad sign is accepted only in the third or fourth place of the final group, and once one
      // is seen any later real character is refused, so "ab=c" fails; elsewhere '=' finds -1 in
      // the table and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    const unsigned value = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(value >> 16));
    // Each pad sign removes one output byte: "QQ==" gives one byte, "QUI=" gives two.
    if (padding < 2) out.push_back(static_cast<char>((value >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(value & 0xFF));
    // Bits that padding hides must be zero (canonical form).
    if ((padding == 1 && (v[2] & 3) != 0) || (padding == 2 && (v[1] & 15) != 0)) return std::nullopt;
  }
  return out;
}

}  // namespace bramble::file_guard
