// The recovery text: its form, lenient reading, and the three refusals.
#include <bramble/keys/recovery_key.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace bramble::keys::recovery {
namespace {

// Byte i is seed + step·i modulo 256.
InstallKey key_of(std::uint8_t seed, std::uint8_t step) {
  std::array<std::uint8_t, kKeySize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + step * i);
  return InstallKey(bytes);
}

// Bytes whose 5-bit groups are all 00001, so the key's characters are all "1".
InstallKey ones_key() {
  // Five bytes are 40 bits: 00001000 01000010 00010000 10000100 00100001 splits into eight 00001
  // groups.
  constexpr std::uint8_t pattern[5] = {0x08, 0x42, 0x10, 0x84, 0x21};
  std::array<std::uint8_t, kKeySize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = pattern[i % 5];
  return InstallKey(bytes);
}

std::string text_of(const InstallKey& key) { return std::string(encode(key).view()); }

using Kind = BadRecoveryKey::Kind;

// If the text unexpectedly decodes, the EXPECT_FALSE above fails and Format is returned only to
// let the loop go on.
Kind refusal(std::string_view text) {
  auto decoded = decode(text);
  EXPECT_FALSE(decoded.has_value()) << text;
  return decoded ? Kind::Format : decoded.error().kind;
}

// 73 = "TM1" + 14 groups of "-" plus 4 characters. The alphabet leaves out I, L, O and U, and 56
// characters carry 280 bits, 24 more than the key's 256.
TEST(RecoveryText, HasTheFixedFormAndDecodesBack) {
  const std::regex form("^TM1(-[0-9A-HJKMNP-TV-Z]{4}){14}$");
  std::array<std::uint8_t, kKeySize> all_ff{};
  all_ff.fill(0xFF);
  for (const InstallKey& key : {InstallKey(SecretKey{}), InstallKey(all_ff), key_of(1, 37), key_of(200, 91), ones_key()}) {
    const std::string text = text_of(key);
    EXPECT_EQ(text.size(), 73u);
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    auto decoded = decode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, key);
  }
  // The label and bit order are fixed for good: texts users saved must keep decoding.
  EXPECT_EQ(text_of(InstallKey(SecretKey{})), "TM1-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-000F-9XVM");
  EXPECT_EQ(text_of(key_of(1, 37)), "TM1-04K4-PW4N-QBFG-8AAE-EECB-VRG7-5H8Q-D6Y0-WM52-YN3S-KV1Y-G39J-AXYF-GJTB");
}

TEST(RecoveryText, ReadsWhatPeopleType) {
  const InstallKey key = key_of(7, 13);
  const std::string text = text_of(key);
  std::string lower, spaced, bare, lines, extra_hyphens, no_break;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    spaced += c == '-' ? ' ' : c;
    if (c != '-') bare += c;
    // Hyphens sit at indices 3, 8, 13, …, so i % 10 == 3 picks every other one, alternating CRLF
    // with tabs.
    lines += c == '-' ? (i % 10 == 3 ? "\r\n" : "\t") : std::string(1, c);
    extra_hyphens += c == '-' ? std::string("--") : std::string(1, c) + (i % 3 == 0 ? "-" : "");
    no_break += c == '-' ? std::string("\u00a0") : std::string(1, c);
  }
  for (const std::string& typed : {lower, spaced, bare, lines, extra_hyphens, no_break, " " + text + "\n"}) {
    auto decoded = decode(typed);
    ASSERT_TRUE(decoded.has_value()) << typed;
    EXPECT_EQ(*decoded, key) << typed;
  }
}

TEST(RecoveryText, ReadsLookAlikeLetters) {
  const std::string zeros = text_of(InstallKey(SecretKey{}));
  std::string with_o = zeros;
  // The loop starts at 3 so the "TM1" label is left alone.
  for (std::size_t i = 3; i < with_o.size(); ++i) {
    if (with_o[i] == '0') with_o[i] = i % 2 ? 'O' : 'o';
  }
  EXPECT_EQ(decode(with_o).value(), InstallKey(SecretKey{}));

  const std::string ones = text_of(ones_key());
  std::string with_i_l = ones;
  int replaced = 0;
  for (std::size_t i = 3; i < with_i_l.size(); ++i) {
    // I, i, L and l must all read as 1.
    if (with_i_l[i] == '1') with_i_l[i] = "IiLl"[replaced++ % 4];
  }
  EXPECT_GE(replaced, 40);
  EXPECT_EQ(decode(with_i_l).value(), ones_key());
}

TEST(RecoveryText, RefusesWhatIsNotAKeyInOrder) {
  const std::string text = text_of(key_of(3, 5));
  const std::string groups = text.substr(3);
  std::string with_u = text;
  // Index 10 is inside the second group; U is not in the alphabet.
  with_u[10] = 'U';
  std::string with_non_ascii = text.substr(0, 10) + "\u00c9" + text.substr(11);

  const struct {
    std::string typed;
    Kind kind;
  } cases[] = {
      {"", Kind::Format},
      {"TM", Kind::Format},
      {"XM1" + groups, Kind::Format},
      {"T1" + groups, Kind::Format},
      {"TMA" + groups, Kind::Format},
      {with_u, Kind::Format},
      {with_non_ascii, Kind::Format},
      {text.substr(0, text.size() - 1), Kind::Format},       // 55 characters
      {text + "0", Kind::Format},                             // 57 characters
      {"TM2" + groups, Kind::Newer},
      {"TM0" + groups, Kind::Newer},
      {"tm9", Kind::Newer},                                   // the version is looked at before the length
      {"TM2-UUUU", Kind::Newer},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.typed), c.kind) << c.typed;
}

TEST(RecoveryText, OneChangedCharacterIsATypo) {
  const std::string text = text_of(key_of(11, 3));
  constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  for (std::size_t i = 3; i < text.size(); ++i) {
    if (text[i] == '-') continue;
    std::string changed = text;
    // The shift of 1 to 31 places within a 32-letter alphabet never maps a character to itself, so
    // every case is one real substitution.
    changed[i] = alphabet[(alphabet.find(text[i]) + 1 + i % 31) % alphabet.size()];
    EXPECT_EQ(refusal(changed), Kind::Typo) << "position " << i;
  }
}

TEST(RecoveryText, RefusalMessages) {
  EXPECT_EQ(BadRecoveryKey{Kind::Format}.message(),
            "That isn't a Tidemark recovery key. It starts with TM1 and has 14 groups of 4 characters after it.");
  EXPECT_EQ(BadRecoveryKey{Kind::Typo}.message(),
            "That recovery key has a typing mistake. Check each character against your saved copy.");
  EXPECT_EQ(BadRecoveryKey{Kind::Newer}.message(),
            "That recovery key was made by a newer version of Tidemark. Update Tidemark, then try again.");
}

}  // namespace
}  // namespace bramble::keys::recovery
