#include "bramble/url/url.hpp"

#include <gtest/gtest.h>

using namespace bramble::url;

namespace {

struct Case {
  const char* input;
  const char* base;  // nullptr: no base
  const char* href;  // nullptr: parsing fails
};

// Cases from the URL Standard and its shared test data.
const Case kCases[] = {
    {"http://example.com/", nullptr, "http://example.com/"},
    {"HTTP://EXAMPLE.COM:80/a/../b/./c", nullptr, "http://example.com/b/c"},
    {"https://example.com:443", nullptr, "https://example.com/"},
    {"https://example.com:8443/x", nullptr, "https://example.com:8443/x"},
    {"  http://example.com/\t\nfoo  ", nullptr, "http://example.com/foo"},
    {"http://user:pa ss@host/", nullptr, "http://user:pa%20ss@host/"},
    {"http://a@b@c/", nullptr, "http://a%40b@c/"},
    {"http://@host/", nullptr, "http://host/"},
    {"http://user@/x", nullptr, nullptr},
    {"http://:80/", nullptr, nullptr},
    {"http:///", nullptr, nullptr},
    {"http://host:65536/", nullptr, nullptr},
    {"http://host:8a/", nullptr, nullptr},
    {"http:\\\\example.com\\a\\b", nullptr, "http://example.com/a/b"},
    {"http://example.com/%2e%2E/x/.%2e/y", nullptr, "http://example.com/y"},
    {"http://example.com/a b?c d#e f", nullptr, "http://example.com/a%20b?c%20d#e%20f"},
    {"http://example.com/?q='x'", nullptr, "http://example.com/?q=%27x%27"},
    {"foo://example.com/?q='x'", nullptr, "foo://example.com/?q='x'"},
    {"http://example.com/\xc3\xa9", nullptr, "http://example.com/%C3%A9"},
    {"http://example.com/a^b{c}", nullptr, "http://example.com/a%5Eb%7Bc%7D"},
    // Hosts: IDNA, IPv4 number forms, IPv6 compression.
    {"http://B\xc3\xbc\x63her.example/", nullptr, "http://xn--bcher-kva.example/"},
    {"http://xn--bcher-kva.example/", nullptr, "http://xn--bcher-kva.example/"},
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
    {"http://2130706433/", nullptr, "http://127.0.0.1/"},
    {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
    {"http://192.168.0.257/", nullptr, nullptr},
    {"http://1.2.3.4.5/", nullptr, nullptr},
    {"http://10.0.0.1./", nullptr, "http://10.0.0.1/"},
    {"http://1.2.3.09/", nullptr, nullptr},
    {"http://foo.09/", nullptr, nullptr},
    {"http://foo.0x/", nullptr, nullptr},
    {"http://[::1]/", nullptr, "http://[::1]/"},
    {"http://[0:0:0:0:0:0:0:1]:8080/", nullptr, "http://[::1]:8080/"},
    {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
    {"http://[1:0:2:0:3:0:4:0]/", nullptr, "http://[1:0:2:0:3:0:4:0]/"},
    {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
    {"http://[FE80::1]/", nullptr, "http://[fe80::1]/"},
    {"http://[::1/", nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
    {"http://exa mple.com/", nullptr, nullptr},
    {"http://exa%20mple.com/", nullptr, nullptr},
    {"http://exam%41ple.com/", nullptr, "http://examaple.com/"},
    {"http://a<b/", nullptr, nullptr},
    // Non-special and opaque paths.
    {"data:text/plain,hi", nullptr, "data:text/plain,hi"},
    {"mailto:Someone@Example.com", nullptr, "mailto:Someone@Example.com"},
    {"foo://Host/a b", nullptr, "foo://Host/a%20b"},
    {"foo:/.//p", nullptr, "foo:/.//p"},
    {"web+demo:/.//not-a-host/", nullptr, "web+demo:/.//not-a-host/"},
    {"javascript:alert(1)", nullptr, "javascript:alert(1)"},
    {"sc: ?x", nullptr, "sc:%20?x"},
    // Relative references.
    {"../c", "http://example.com/a/b/", "http://example.com/a/c"},
    {"//other.org/x", "https://example.com/a", "https://other.org/x"},
    {"?q=1", "http://example.com/a/b", "http://example.com/a/b?q=1"},
    {"#top", "http://example.com/a?x", "http://example.com/a?x#top"},
    {"", "http://example.com/a?x#f", "http://example.com/a?x"},
    {"/x", "data:text/plain,hi", nullptr},
    {"relative", nullptr, nullptr},
    // file URLs.
    {"file:///C|/dir/file", nullptr, "file:///C:/dir/file"},
    {"file://localhost/etc/hosts", nullptr, "file:///etc/hosts"},
    {"file:/tmp/x", nullptr, "file:///tmp/x"},
    {"..", "file:///C:/", "file:///C:/"},
};

}  // namespace

TEST(UrlParse, MatchesTheStandardsCases) {
  for (const auto& c : kCases) {
    std::optional<Url> base;
    if (c.base) {
      auto parsed_base = parse(c.base);
      ASSERT_TRUE(parsed_base) << c.base;
      base = *parsed_base;
    }
    auto url = parse(c.input, base ? &*base : nullptr);
    if (c.href == nullptr) {
      EXPECT_FALSE(url) << c.input << " parsed as " << (url ? url->serialize() : "");
    } else {
      ASSERT_TRUE(url) << c.input << ": " << url.error().message;
      EXPECT_EQ(url->serialize(), c.href) << c.input;
    }
  }
}

TEST(UrlParse, ExposesComponents) {
  auto url = parse("https://User:Pw@EXAMPLE.com:8080/p/q?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "Pw");
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path_text(), "/p/q");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(url->serialize(true), "https://User:Pw@example.com:8080/p/q?x=1");
  EXPECT_EQ(url->host->kind, HostKind::domain);

  auto v4 = parse("http://10.1.2.3/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host->kind, HostKind::ipv4);
  EXPECT_EQ(v4->host->ipv4, 0x0a010203u);
}

TEST(FormEncoding, ParsesAndSerialisesLikeBrowsers) {
  auto pairs = form_parse("a=1&b=x+y%20z&&c&d=%zz&%C3%A9=%FF");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(pairs[1].second, "x y z");
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(pairs[3].second, "%zz");
  EXPECT_EQ(pairs[4].first, "\xc3\xa9");
  EXPECT_EQ(pairs[4].second, "\xef\xbf\xbd");
  EXPECT_EQ(form_serialize({{"q", "a b&c=d~*"}, {"\xc3\xa9", "!"}}), "q=a+b%26c%3Dd%7E*&%C3%A9=%21");
}

TEST(PercentEncoding, UsesTheNamedSets) {
  EXPECT_EQ(percent_encode("a b\"#<>?`{}/", EncodeSet::path), "a%20b%22%23%3C%3E%3F%60%7B%7D/");
  EXPECT_EQ(percent_encode("a/b:c@d", EncodeSet::userinfo), "a%2Fb%3Ac%40d");
  EXPECT_EQ(percent_encode("a+b,c$", EncodeSet::component), "a%2Bb%2Cc%24");
  EXPECT_EQ(percent_decode("%41%4a%zz%4"), "AJ%zz%4");
}
