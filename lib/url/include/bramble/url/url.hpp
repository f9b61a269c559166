#pragma once
// URLs as the WHATWG URL Standard parses and serialises them: what browsers do, so that the
// addresses our policy checks compare are the addresses a page or a server would see.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bramble::url {

struct UrlError {
  std::string code;     // "invalid_url", "invalid_host"
  std::string message;  // what was wrong, in a sentence
};

enum class HostKind { domain, ipv4, ipv6, opaque, empty };

struct Host {
  HostKind kind = HostKind::empty;
  std::string name;                  // domain (ASCII, lower case) or opaque host text
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  // "example.com", "10.0.0.1", "[::1]", or the opaque or empty text.
  std::string serialize() const;
  friend bool operator==(const Host&, const Host&) = default;
};

struct Url {
  std::string scheme;                // lower case, without ":"
  std::string username;              // percent-encoded
  std::string password;              // percent-encoded
  std::optional<Host> host;
  std::optional<std::uint16_t> port; // none when absent or the scheme's default
  std::vector<std::string> path;     // segments, percent-encoded (when !has_opaque_path)
  bool has_opaque_path = false;
  std::string opaque_path;           // e.g. "text/plain,hi" for data:text/plain,hi
  std::optional<std::string> query;  // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool is_special() const;
  // The whole serialisation ("href"); `exclude_fragment` leaves the fragment off.
  std::string serialize(bool exclude_fragment = false) const;
  std::string hostname() const;      // host serialised, "" when none
  std::string path_text() const;     // "/a/b", or the opaque path
  bool includes_credentials() const { return !username.empty() || !password.empty(); }
};

// Parses `input` (UTF-8) against an optional base URL.
std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);

// Parses a host as the URL parser does; `special` selects domain rules (else opaque host rules).
std::expected<Host, UrlError> parse_host(std::string_view input, bool special = true);

// The default port of a special scheme, none for others (and for "file").
std::optional<std::uint16_t> default_port(std::string_view scheme);

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component, form };

// Percent-encodes the UTF-8 bytes of `text` that are in `set` (upper-case hex). With
// `space_as_plus`, a space becomes "+" (form encoding).
std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus = false);
// Decodes every "%XY" of valid hex; other bytes (and malformed escapes) stay as they are.
std::string percent_decode(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;
// application/x-www-form-urlencoded.
FormPairs form_parse(std::string_view text);
std::string form_serialize(const FormPairs& pairs);

}  // namespace bramble::url
