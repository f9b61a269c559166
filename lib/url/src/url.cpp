/*
 * Turns UTF-8 text into Url values with a character-at-a-time state machine, and turns Url and
 * Host values back into text. parse() trims and cleans the raw input and replaces ill-formed
 * UTF-8, then hands it to Parser::run. Each state there appends to one shared buffer and, at a
 * delimiter, commits that buffer to a field of the Url being built. Host text goes through
 * parse_host, which picks bracketed IPv6, opaque host rules, or domain rules (percent-decoding,
 * ICU's UTS #46 conversion, then IPv4 when the last label is numeric). The parser, percent_encode
 * and the form helpers share one table of encode sets.
 */
#include "bramble/url/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace bramble::url {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Requires a hex digit: any other character yields a meaningless value, so each caller checks
// is_ascii_hex first.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = to_lower(c);
  return out;
}

// Tells whether byte c must be percent-encoded in `set`. The listed sets grow from left to right,
// so anything the path set encodes, userinfo, component and form encode too. Every byte of a
// multi-byte UTF-8 sequence is above 0x7e, so non-ASCII text is always encoded one byte at a time.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;  // the C0 control set, which every set includes
  auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return any_of(" \"<>`");
    case EncodeSet::query: return any_of(" \"#<>");
    case EncodeSet::special_query: return any_of(" \"#<>'");
    case EncodeSet::path: return any_of(" \"#<>?^`{}");
    case EncodeSet::userinfo: return any_of(" \"#<>?^`{}/:;=@[\\]|");
    case EncodeSet::component: return any_of(" \"#<>?^`{}/:;=@[\\]|$%&+,");
    case EncodeSet::form: return any_of(" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~");
  }
  // Reached only for a value outside the enum, which is then encoded.
  return true;
}

// Writes c as "%" and two upper-case hex digits when the set holds it, else as is; for example a
// space in the path set becomes "%20" and the byte 0xC3 becomes "%C3".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Replaces ill-formed UTF-8 with U+FFFD, as the conversion of input to scalar values does.
std::string scalar_values(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    // Sequence length from the lead byte's high bits: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
    // 11110xxx is 4; a stray continuation byte or any other lead gives 0, which fails.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= in.size();
    std::uint32_t cp = 0;
    if (ok) {
      cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
      for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(in[i + k]);
        if ((cc & 0xc0) != 0x80) { ok = false; break; }
        cp = (cp << 6) | (cc & 0x3f);
      }
      if (ok) {
        // Indexed by length; rejects overlong forms (a value that a shorter sequence could
        // encode), values above U+10FFFF, and UTF-16 surrogates.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
      }
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // The failing lead byte and every continuation byte straight after it become a single
      // replacement, and the scan resumes at the next non-continuation byte.
      out += "\xEF\xBF\xBD";
      ++i;
      while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xc0) == 0x80) ++i;
    }
  }
  return out;
}

// The six special schemes switch on backslash-as-slash, the required host, the special query
// encode set and domain host rules.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Percent-encoded dots count as dots, in any case of hex: "%2E", ".%2e" and "%2E%2E" are all dot
// segments.
bool is_single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  auto l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// "starts with a Windows drive letter": two code points forming one, then end or / \ ? #.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Drops the last path segment, except that a file URL whose only segment is a normalised drive
// letter such as "C:" keeps it, so ".." never climbs above the drive.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

UrlError host_error(std::string message) { return {"invalid_host", std::move(message)}; }
UrlError url_error(std::string message) { return {"invalid_url", std::move(message)}; }

bool is_forbidden_host_char(char c) {
  // The explicit length of 17 is needed because the list begins with a NUL, at which a plain
  // C-string view would stop.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}
// Domains forbid everything hosts do, plus all C0 controls, "%" and DEL; this runs on the ASCII
// result of the domain conversion.
bool is_forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

// Parses the text between the brackets into eight 16-bit pieces. `compress` records the piece
// index where "::" stood; pieces after it are shifted right at the end.
std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  auto fail = [] { return std::unexpected(host_error("the IPv6 address is not valid")); };
  // A leading ":" must be part of "::"; piece_index moves to 1 and compress is set to 1, and both
  // count the run as begun.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece_index;
  }
  while (p < input.size()) {
    if (piece_index == 8) return fail();
    // A second ":" straight after a piece's ":" is the "::" run; only one is allowed.
    if (at(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      compress = ++piece_index;
      continue;
    }
    int value = 0, length = 0;
    // Up to four hex digits form one piece; a fifth digit is left unread and then fails the check
    // below.
    while (length < 4 && p < input.size() && is_ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A "." after the digits means an embedded IPv4 tail: the digits just read are given back and
    // reread as decimal. It needs room for two pieces, so piece_index must be at most 6.
    if (at(p) == '.') {
      if (length == 0) return fail();
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return fail();
      int numbers_seen = 0;
      while (p < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return fail();
        }
        // Each decimal part is 0 to 255 and has no leading zero: a second digit after a leading 0
        // fails.
        if (!is_ascii_digit(at(p))) return fail();
        while (is_ascii_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return fail();
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail();
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= input.size()) return fail();
    } else if (p < input.size()) {
      return fail();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces read after "::" to the end of the array and leaves zeros in their place. For
  // "::1", compress is 1 and address[1] holds 1; one swap moves it to address[7].
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail();
  }
  return address;
}

// One IPv4 part: decimal, "0x" hex or leading-zero octal. None when it is no number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // A bare "0x" or "0" prefix with nothing after it counts as zero, and "08" fails because 8 is no
  // octal digit.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Reached after a prefix is stripped, as for "0x" or "00".
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    else if (is_ascii_digit(c) && c - '0' < radix) digit = c - '0';
    else return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xffffffffffULL) value = 0xffffffffffULL;  // saturate: anything this big fails anyway
  }
  return value;
}

// Always returns at least one part: "a..b" gives "a", "", "b", and "" gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// All parts but the last are single bytes; the last fills the remaining bytes. For "0x7f.1", the
// numbers are 127 and 1, the last must be below 256 to the third power, and the result is 1 + 127
// * 256^3, which is 127.0.0.1.
std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(host_error("the IPv4 address has more than four parts"));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(host_error("the IPv4 address has a part that is not a number"));
    numbers.push_back(*n);
  }
  // The last number is left out here because it may span several bytes.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(host_error("the IPv4 address has a part above 255"));
  }
  // The last number may use 5 - n bytes for n numbers: one number can fill all four bytes, four
  // numbers leave one byte for the last.
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::unexpected(host_error("the IPv4 address is out of range"));
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    std::uint64_t factor = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) factor *= 256;
    ipv4 += numbers[i] * factor;
  }
  return static_cast<std::uint32_t>(ipv4);
}

// UTS #46 ToASCII with the URL Standard's options: no hyphen checks, no DNS length checks,
// non-transitional, CheckBidi and CheckJoiners on.
std::expected<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  // Lower-case ASCII without punycode labels maps to itself: skip ICU for the common case.
  bool plain = !domain.empty() && std::none_of(domain.begin(), domain.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z');
  });
  if (plain && domain.find("xn--") == std::string::npos) return domain;
  UErrorCode status = U_ZERO_ERROR;
  static const auto deleter = [](UIDNA* idna) { uidna_close(idna); };
  // One ICU handle per thread, opened on a thread's first call and reused after; the handle is not
  // shared across threads.
  thread_local std::unique_ptr<UIDNA, decltype(deleter)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status),
      deleter);
  if (!idna || U_FAILURE(status)) return std::unexpected(host_error("the domain could not be converted"));
  // Sized with room to spare; when ICU still reports overflow, `length` holds the size it needs
  // and the call is repeated into a buffer of exactly that size.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::unexpected(host_error("the domain could not be converted"));
  // The URL Standard's conversion runs without hyphen checks and without DNS length checks, so
  // these error bits are allowed; any other bit fails.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::unexpected(host_error("the domain is not a valid name"));
  out.resize(static_cast<std::size_t>(length));
  // An empty result, for example from a name whose characters are all removed by mapping, is not a
  // host.
  if (out.empty()) return std::unexpected(host_error("the domain is empty"));
  return out;
}

// Pieces are written in lower-case hex without leading zeros. For 1,0,0,2,0,0,0,3 the runs of
// zeros have lengths 2 and 3, the longer is compressed, and the result is "1:0:0:2::3"; a zero run
// at the start gives a leading "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) { best_start = i; best_len = j - i; }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    char buf[5];
    int n = 0;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (address[i] >> shift) & 0xf;
      // Leading zero digits are skipped, but shift 0 always writes a digit, so a zero piece prints
      // as "0".
      if (d != 0 || started || shift == 0) { buf[n++] = kHex[d]; started = true; }
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (i != 7) out.push_back(':');
  }
  return out;
}

// Holds the state of one parse; run() is meant to be called once on a fresh Parser, since url_,
// buffer_ and the flags are not reset.
class Parser {
 public:
  Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::expected<Url, UrlError> run();

 private:
  enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port, file,
    file_slash, file_host, path_start, path, opaque_path, query, fragment,
  };

  // The pointer can stand at -1 (one before the start) or at the end; both count as no character,
  // and c() then gives '\0'.
  bool eof() const { return pointer_ < 0 || static_cast<std::size_t>(pointer_) >= input_.size(); }
  char c() const { return eof() ? '\0' : input_[static_cast<std::size_t>(pointer_)]; }
  // What follows the current character.
  std::string_view remaining() const {
    // At -1 this gives the whole input; at or past the end it gives an empty view.
    auto next = static_cast<std::size_t>(pointer_ + 1);
    return next <= input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  // Called only while a character is current, so the pointer lies inside the input.
  std::string_view from_pointer() const { return std::string_view(input_).substr(static_cast<std::size_t>(pointer_)); }
  bool special() const { return is_special_scheme(url_.scheme); }

  std::string input_;
  const Url* base_;
  Url url_;
  State state_ = State::scheme_start;
  // Signed so that a state can step back to -1; the loop's increment then brings it to the first
  // character.
  std::ptrdiff_t pointer_ = 0;
  // Collects the scheme, userinfo, host, port digits, a path segment or the raw query, whichever
  // the current state is building; a state clears it when it commits the text.
  std::string buffer_;
  // Set in the authority state after an "@" and after the first ":" of the userinfo, and in the
  // host state between "[" and "]" so IPv6 colons are not read as a port.
  bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
};

// Each pass looks at the character under the pointer in the current state. A state that sets the
// pointer back by one makes the next state see the same character again; one that steps forward
// skips a character.
std::expected<Url, UrlError> Parser::run() {
  for (;; ++pointer_) {
    const bool at_end = eof();
    const char ch = c();
    switch (state_) {
      case State::scheme_start:
        if (!at_end && is_ascii_alpha(ch)) {
          buffer_.push_back(to_lower(ch));
          state_ = State::scheme;
        } else {
          state_ = State::no_scheme;
          // The character is reprocessed by the no-scheme state, so "/a" against a base starts
          // with "/".
          --pointer_;
        }
        break;

      case State::scheme:
        if (!at_end && (is_ascii_alnum(ch) || ch == '+' || ch == '-' || ch == '.')) {
          buffer_.push_back(to_lower(ch));
        } else if (!at_end && ch == ':') {
          url_.scheme = buffer_;
          buffer_.clear();
          if (url_.scheme == "file") {
            state_ = State::file;
          } else if (special() && base_ && base_->scheme == url_.scheme) {
            state_ = State::special_relative_or_authority;
          } else if (special()) {
            state_ = State::special_authority_slashes;
          } else if (remaining().starts_with("/")) {
            state_ = State::path_or_authority;
            ++pointer_;
          } else {
            // Anything else, like "mailto:x" or "data:text/plain,hi", has an opaque path.
            url_.has_opaque_path = true;
            state_ = State::opaque_path;
          }
        } else {
          // No ":" ended the scheme, so the input is taken as relative and read again from its
          // first character.
          buffer_.clear();
          state_ = State::no_scheme;
          pointer_ = -1;  // start over from the first character
        }
        break;

      case State::no_scheme:
        // A base with an opaque path can only take a fragment-only reference.
        if (!base_ || (base_->has_opaque_path && ch != '#')) {
          return std::unexpected(url_error("the address is not absolute and there is no base to resolve it against"));
        } else if (base_->has_opaque_path && ch == '#') {
          url_.scheme = base_->scheme;
          url_.has_opaque_path = true;
          url_.opaque_path = base_->opaque_path;
          url_.query = base_->query;
          url_.fragment = "";
          state_ = State::fragment;
        } else if (base_->scheme != "file") {
          state_ = State::relative;
          --pointer_;
        } else {
          state_ = State::file;
          --pointer_;
        }
        break;

      case State::special_relative_or_authority:
        // "//" starts a new authority; anything else, such as "x" or "/x", resolves against the
        // base.
        if (ch == '/' && remaining().starts_with("/")) {
          state_ = State::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          state_ = State::relative;
          --pointer_;
        }
        break;

      case State::path_or_authority:
        if (ch == '/') {
          state_ = State::authority;
        } else {
          state_ = State::path;
          --pointer_;
        }
        break;

      case State::relative:
        url_.scheme = base_->scheme;
        if (ch == '/') {
          state_ = State::relative_slash;
        } else if (special() && ch == '\\') {
          state_ = State::relative_slash;
        } else {
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          url_.path = base_->path;
          url_.query = base_->query;
          if (!at_end && ch == '?') {
            url_.query = "";
            state_ = State::query;
          } else if (!at_end && ch == '#') {
            url_.fragment = "";
            state_ = State::fragment;
          } else if (!at_end) {
            url_.query.reset();
            shorten_path(url_);
            state_ = State::path;
            --pointer_;
          }
        }
        break;

      case State::relative_slash:
        // A second slash after the first starts a new authority, as in "//host/x".
        if (special() && (ch == '/' || ch == '\\')) {
          state_ = State::special_authority_ignore_slashes;
        } else if (ch == '/') {
          state_ = State::authority;
        } else {
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          state_ = State::path;
          --pointer_;
        }
        break;

      case State::special_authority_slashes:
        if (ch == '/' && remaining().starts_with("/")) {
          state_ = State::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          // Missing slashes are tolerated: "http:example.com" still reaches the authority.
          state_ = State::special_authority_ignore_slashes;
          --pointer_;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (ch != '/' && ch != '\\') {
          state_ = State::authority;
          --pointer_;
        }
        break;

      // Collects text up to the first of "/", "?", "#" (or "\" when special) or the end. Each "@"
      // moves what came before it into the userinfo, percent-encoded; the first ":" separates
      // username from password.
      case State::authority:
        if (!at_end && ch == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char b : buffer_) {
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password : url_.username, static_cast<unsigned char>(b),
                           EncodeSet::userinfo);
          }
          buffer_.clear();
        } else if (at_end || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return std::unexpected(url_error("the address has credentials but no host"));
          // Rewinds to the first character after the last "@" (or of the authority) so the host
          // state rereads it: for "h/", the pointer moves from "/" back two places, then steps
          // onto "h".
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::host;
        } else {
          buffer_.push_back(ch);
        }
        break;

      case State::host:
        // A ":" outside brackets ends the host and starts the port, so "[::1]:8080" splits at the
        // last ":".
        if (!at_end && ch == ':' && !inside_brackets_) {
          if (buffer_.empty()) return std::unexpected(url_error("the address has a port but no host"));
          auto host = parse_host(buffer_, special());
          if (!host) return std::unexpected(host.error());
          url_.host = *host;
          buffer_.clear();
          state_ = State::port;
        } else if (at_end || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          --pointer_;
          if (special() && buffer_.empty()) return std::unexpected(url_error("the address has no host"));
          auto host = parse_host(buffer_, special());
          if (!host) return std::unexpected(host.error());
          url_.host = *host;
          buffer_.clear();
          state_ = State::path_start;
        } else {
          if (ch == '[') inside_brackets_ = true;
          if (ch == ']') inside_brackets_ = false;
          buffer_.push_back(ch);
        }
        break;

      case State::port:
        if (!at_end && is_ascii_digit(ch)) {
          buffer_.push_back(ch);
        } else if (at_end || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          if (!buffer_.empty()) {
            std::uint64_t port = 0;
            for (char d : buffer_) {
              port = port * 10 + static_cast<std::uint64_t>(d - '0');
              // Checked after each digit, so even a very long digit string stops before it could
              // overflow.
              if (port > 65535) return std::unexpected(url_error("the port is out of range"));
            }
            auto def = default_port(url_.scheme);
            if (def && *def == port) url_.port.reset();
            else url_.port = static_cast<std::uint16_t>(port);
            buffer_.clear();
          }
          state_ = State::path_start;
          --pointer_;
        } else {
          return std::unexpected(url_error("the port is not a number"));
        }
        break;

      // The host starts empty; only a file base, or the file host state, can set another one.
      case State::file:
        url_.scheme = "file";
        url_.host = Host{};
        if (ch == '/' || ch == '\\') {
          state_ = State::file_slash;
        } else if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (!at_end && ch == '?') {
            url_.query = "";
            state_ = State::query;
          } else if (!at_end && ch == '#') {
            url_.fragment = "";
            state_ = State::fragment;
          } else if (!at_end) {
            url_.query.reset();
            // A path that begins with a drive letter, such as "C:/x", replaces the base path
            // instead of resolving against its directory.
            if (!starts_with_windows_drive_letter(from_pointer())) shorten_path(url_);
            else url_.path.clear();
            state_ = State::path;
            --pointer_;
          }
        } else {
          state_ = State::path;
          --pointer_;
        }
        break;

      case State::file_slash:
        if (ch == '/' || ch == '\\') {
          state_ = State::file_host;
        } else {
          // "/x" against a file base keeps the base's host and, when the input has no drive letter
          // of its own, the base's leading drive letter.
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
                is_normalized_windows_drive_letter(base_->path[0])) {
              url_.path.push_back(base_->path[0]);
            }
          }
          state_ = State::path;
          --pointer_;
        }
        break;

      case State::file_host:
        if (at_end || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            state_ = State::path;
          } else if (buffer_.empty()) {
            url_.host = Host{};
            state_ = State::path_start;
          } else {
            auto host = parse_host(buffer_, true);
            if (!host) return std::unexpected(host.error());
            // "localhost" as a file host serialises as the empty host.
            if (host->kind == HostKind::domain && host->name == "localhost") host = Host{};
            url_.host = *host;
            buffer_.clear();
            state_ = State::path_start;
          }
        } else {
          buffer_.push_back(ch);
        }
        break;

      case State::path_start:
        // A special path always starts with a slash; at most one leading "/" or "\" is consumed
        // here and the path state handles any more.
        if (special()) {
          state_ = State::path;
          if (ch != '/' && ch != '\\') --pointer_;
        } else if (!at_end && ch == '?') {
          url_.query = "";
          state_ = State::query;
        } else if (!at_end && ch == '#') {
          url_.fragment = "";
          state_ = State::fragment;
        } else if (!at_end) {
          state_ = State::path;
          if (ch != '/') --pointer_;
        }
        break;

      case State::path:
        if (at_end || ch == '/' || (special() && ch == '\\') || ch == '?' || ch == '#') {
          bool slash = ch == '/' || (special() && ch == '\\');
          // ".." drops a segment; when no slash follows, an empty segment is added, so "/a/.."
          // gives "/" and not "".
          if (is_double_dot(buffer_)) {
            shorten_path(url_);
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot(buffer_) && !slash) {
            url_.path.emplace_back();
          } else if (!is_single_dot(buffer_)) {
            // The first segment of a file path written "C|" is normalised to "C:".
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.path.push_back(buffer_);
          }
          buffer_.clear();
          if (!at_end && ch == '?') {
            url_.query = "";
            state_ = State::query;
          } else if (!at_end && ch == '#') {
            url_.fragment = "";
            state_ = State::fragment;
          }
        } else {
          append_encoded(buffer_, static_cast<unsigned char>(ch), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (!at_end && ch == '?') {
          url_.query = "";
          state_ = State::query;
        } else if (!at_end && ch == '#') {
          url_.fragment = "";
          state_ = State::fragment;
        } else if (!at_end && ch == ' ') {
          // A space before "?" or "#" (or at the end) is kept only when something follows.
          auto rest = remaining();
          if (!rest.empty() && (rest.front() == '?' || rest.front() == '#')) url_.opaque_path += "%20";
          else url_.opaque_path.push_back(' ');
        } else if (!at_end) {
          // Only controls and non-ASCII bytes are encoded in an opaque path; spaces are handled
          // just above.
          append_encoded(url_.opaque_path, static_cast<unsigned char>(ch), EncodeSet::c0_control);
        }
        break;

      // Every way into this state sets url_.query to "", so dereferencing it is valid. The raw
      // query is buffered and encoded when it ends; special schemes also encode "'".
      case State::query:
        if (at_end || ch == '#') {
          auto set = special() ? EncodeSet::special_query : EncodeSet::query;
          for (char b : buffer_) append_encoded(*url_.query, static_cast<unsigned char>(b), set);
          buffer_.clear();
          if (!at_end) {
            url_.fragment = "";
            state_ = State::fragment;
          }
        } else {
          buffer_.push_back(ch);
        }
        break;

      case State::fragment:
        // As with the query, each way into this state has set url_.fragment to "".
        if (!at_end) append_encoded(*url_.fragment, static_cast<unsigned char>(ch), EncodeSet::fragment);
        break;
    }
    // Stop once the pointer, after this state's moves, stands at the end.
    if (pointer_ >= 0 && static_cast<std::size_t>(pointer_) >= input_.size()) break;
  }
  return url_;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The plus rule is applied before the set, so with `space_as_plus` a space becomes "+" even though
// every set would encode it.
std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (space_as_plus && ch == ' ') out.push_back('+');
    else append_encoded(out, static_cast<unsigned char>(ch), set);
  }
  return out;
}

// For example "a%2Fb" becomes "a/b" and "%zz" stays as it is; the result can hold ill-formed
// UTF-8, which callers that need text pass through scalar_values.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Chooses the host kind: brackets mean IPv6, non-special schemes get an opaque host, and special
// ones are domains unless the last label is numeric, in which case the text must be a valid IPv4
// address.
std::expected<Host, UrlError> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected(host_error("the IPv6 address is not closed"));
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    Host host;
    host.kind = HostKind::ipv6;
    host.ipv6 = *address;
    return host;
  }
  // Opaque hosts are not decoded: percent escapes stay, and only controls and non-ASCII bytes get
  // encoded.
  if (!special) {
    for (char ch : input) {
      if (is_forbidden_host_char(ch)) return std::unexpected(host_error("the host holds a character hosts cannot have"));
    }
    Host host;
    host.kind = input.empty() ? HostKind::empty : HostKind::opaque;
    host.name = percent_encode(input, EncodeSet::c0_control);
    return host;
  }
  // Domain text is percent-decoded first, so "%2E" acts as a dot; decoded bytes that are not valid
  // UTF-8 become U+FFFD before the conversion.
  auto ascii = domain_to_ascii(scalar_values(percent_decode(input)));
  if (!ascii) return std::unexpected(ascii.error());
  for (char ch : *ascii) {
    if (is_forbidden_domain_char(ch)) return std::unexpected(host_error("the host holds a character domains cannot have"));
  }
  if (ends_in_a_number(*ascii)) {
    auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return std::unexpected(ipv4.error());
    Host host;
    host.kind = HostKind::ipv4;
    host.ipv4 = *ipv4;
    return host;
  }
  Host host;
  host.kind = HostKind::domain;
  host.name = std::move(*ascii);
  return host;
}

std::string Host::serialize() const {
  switch (kind) {
    case HostKind::ipv4:
      return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xff) + "." +
             std::to_string((ipv4 >> 8) & 0xff) + "." + std::to_string(ipv4 & 0xff);
    case HostKind::ipv6: return "[" + serialize_ipv6(ipv6) + "]";
    case HostKind::domain:
    case HostKind::opaque:
    case HostKind::empty: return name;
  }
  return name;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::hostname() const { return host ? host->serialize() : std::string(); }

std::string Url::path_text() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// Credentials and port are written only when there is a host; a default port was never stored, so
// it never appears.
std::string Url::serialize(bool exclude_fragment) const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (includes_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host->serialize();
    if (port) out += ":" + std::to_string(*port);
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";  // keeps "//" at the start of the path from reading as a host
  }
  out += path_text();
  if (query) out += "?" + *query;
  if (!exclude_fragment && fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, UrlError> parse(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  std::size_t first = 0, last = raw.size();
  while (first < last && static_cast<unsigned char>(raw[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(raw[last - 1]) <= 0x20) --last;
  std::string input;
  input.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input.push_back(raw[i]);
  }
  Parser parser(scalar_values(input), base);
  return parser.run();
}

// Splits on "&" and skips empty sequences; the first "=" separates name and value, and a sequence
// without "=" gets an empty value. For "a=1&&b" the result is ("a","1") and ("b","").
FormPairs form_parse(std::string_view text) {
  FormPairs pairs;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto amp = text.find('&', start);
    auto sequence = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!sequence.empty()) {
      auto eq = sequence.find('=');
      std::string name(sequence.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1));
      // "+" becomes a space before percent-decoding, so an encoded "%2B" still decodes to "+".
      std::replace(name.begin(), name.end(), '+', ' ');
      std::replace(value.begin(), value.end(), '+', ' ');
      pairs.emplace_back(scalar_values(percent_decode(name)), scalar_values(percent_decode(value)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

// Every pair is written as name "=" value, even when the value is empty, and pairs are joined with
// "&".
std::string form_serialize(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += percent_encode(name, EncodeSet::form, true);
    out.push_back('=');
    out += percent_encode(value, EncodeSet::form, true);
  }
  return out;
}

}  // namespace bramble::url
