/*
 * Table-driven gtest cases check the http URL code. ParseUrl either splits text into Url fields or
 * returns an error that carries the URL, with its password masked, plus a cause. String, Redacted,
 * EscapedPath, RequestUri, Hostname and Port write the fields back out. ResolveReference combines
 * a base Url with a reference Url. Each table loop sets SCOPED_TRACE so a failing row names its
 * input, and MustParse is the shared way to get a Url from text that is expected to be valid.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::ParseUrl;
using http::ResolveReference;
using http::Url;

// On a parse failure this records a non-fatal failure with the error message and returns a default
// Url, so the calling test keeps running and its later field checks fail against empty values
// instead of crashing.
Url MustParse(std::string_view raw) {
  auto url = ParseUrl(raw);
  // The message is built only when parsing failed; when url holds a value the conditional yields
  // an empty string and error() is never read.
  EXPECT_TRUE(url.has_value()) << raw << " -> " << (url ? "" : url.error().Message());
  return url.value_or(Url{});
}

struct FailureCase {
  std::string input;
  std::string url;  // as the error reports it
  std::string cause;
};

TEST(ParseUrlTest, RejectsMalformedInputWithItsCause) {
  const FailureCase cases[] = {
      {"1.2.3.4:8080", "1.2.3.4:8080", "first path segment in URL cannot contain colon"},
      {":foo", ":foo", "missing protocol scheme"},
      {"http://[::1", "http://[::1", "missing ']' in host"},
      {"http://[::1]x/", "http://[::1]x/", R"(invalid port "x" after host)"},
      {"http://h:8a/", "http://h:8a/", R"(invalid port ":8a" after host)"},
      {"http://a b/", "http://a b/", R"(invalid character " " in host name)"},
      {"http://a{b/", "http://a{b/", R"(invalid character "{" in host name)"},
      {"http://%41/", "http://%41/", R"(invalid URL escape "%41")"},
      {"http://h/%zz", "http://h/%zz", R"(invalid URL escape "%zz")"},
      {"http://h/%zzzz", "http://h/%zzzz", R"(invalid URL escape "%zz")"},
      {"http://h/a%2", "http://h/a%2", R"(invalid URL escape "%2")"},
      {"/a%", "/a%", R"(invalid URL escape "%")"},
      {"http://h/#%zz", "http://h/", R"(invalid URL escape "%zz")"},
      {"http://us er@h/", "http://us er@h/", "invalid userinfo"},
      {"http://u\xc3\xa9@h/", "http://u\xc3\xa9@h/", "invalid userinfo"},
      {"http://u%zz@h/", "http://u%zz@h/", R"(invalid URL escape "%zz")"},
      {"http://h/a\nb", "http://h/a\nb", "invalid control character in URL"},
      {"http://h/\x7f", "http://h/\x7f", "invalid control character in URL"},
      {std::string("http://h/\0", 10), std::string("http://h/\0", 10),
       "invalid control character in URL"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = ParseUrl(c.input);
    // ASSERT ends the whole test on the first input that unexpectedly parses, so error() is never
    // read from a Url value.
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().url, c.url);
    EXPECT_EQ(url.error().cause, c.cause);
  }
}

// No part of a password may reach an error, whichever part of the URL failed.
TEST(ParseUrlTest, ErrorsNeverShowThePassword) {
  // In "u:se@cret@h" the last "@" ends the userinfo, so the whole "se@cret" counts as the password
  // and is masked. That row also loses its "#f" fragment in the reported url.
  const FailureCase cases[] = {
      {"http://u:secret@h:8a/", "http://u:***@h:8a/", R"(invalid port ":8a" after host)"},
      {"http://u:se@cret@h:x/p#f", "http://u:***@h:x/p", R"(invalid port ":x" after host)"},
      {"http://u:s%zzecret@h/", "http://u:***@h/", "invalid URL escape in password"},
      {"http://u:sec ret@h/", "http://u:***@h/", "invalid userinfo"},
      {"http://u:secret@h/%zz", "http://u:***@h/%zz", R"(invalid URL escape "%zz")"},
      {"//u:secret@h:x/", "//u:***@h:x/", R"(invalid port ":x" after host)"},
      {"http://u:secret@h/\n", "http://u:***@h/\n", "invalid control character in URL"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = ParseUrl(c.input);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().url, c.url);
    EXPECT_EQ(url.error().cause, c.cause);
    // Searching for "cret" as well catches a leak of the text after the inner "@" in the second
    // row, or a password only partly masked.
    EXPECT_EQ(url.error().Message().find("secret"), std::string::npos);
    EXPECT_EQ(url.error().Message().find("cret"), std::string::npos);
  }
}

TEST(ParseUrlTest, MessageNamesTheUrlThenTheCause) {
  // The fragment is dropped before the URL is placed into the message.
  const auto url = ParseUrl("http://h:8a/#frag");
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().Message(), R"(parse http://h:8a/: invalid port ":8a" after host)");
}

struct FieldsCase {
  std::string input;
  std::string scheme;
  std::string opaque;
  std::string username;  // "-" for no user part
  std::string password;  // "-" for none
  std::string host;
  std::string path;
  std::string raw_path;
  std::string raw_query;
  bool force_query;
  std::string fragment;
};

// The rows pin down several rules. Scheme is lowercased but host keeps its case. raw_path is
// filled only when the input's escaping differs from what String would write ("/a%2Fb" and "/a%62"
// keep it, "/a%20b" does not). A bare "?" sets force_query with an empty raw_query. The query
// keeps "%zz" undecoded while the fragment is decoded.
TEST(ParseUrlTest, SplitsIntoFields) {
  const FieldsCase cases[] = {
      {"", "", "", "-", "-", "", "", "", "", false, ""},
      {"*", "", "", "-", "-", "", "*", "", "", false, ""},
      {"ftp://example.com/file", "ftp", "", "-", "-", "example.com", "/file", "", "", false, ""},
      {"HTTP://Example.COM", "http", "", "-", "-", "Example.COM", "", "", "", false, ""},
      {"localhost:8080", "localhost", "8080", "-", "-", "", "", "", "", false, ""},
      {"mailto:a@b?s=x", "mailto", "a@b", "-", "-", "", "", "", "s=x", false, ""},
      {"http://[::1]:8080/x", "http", "", "-", "-", "[::1]:8080", "/x", "", "", false, ""},
      {"http://[fe80::1%25en0]/", "http", "", "-", "-", "[fe80::1%en0]", "/", "", "", false, ""},
      {"http://%C3%A9.example/", "http", "", "-", "-", "\xc3\xa9.example", "/", "", "", false, ""},
      {"http://a\"<b>/", "http", "", "-", "-", "a\"<b>", "/", "", "", false, ""},
      {"http://h:/", "http", "", "-", "-", "h:", "/", "", "", false, ""},
      {"http://u@h", "http", "", "u", "-", "h", "", "", "", false, ""},
      {"http://u:@h", "http", "", "u", "", "h", "", "", "", false, ""},
      {"http://u%3A1:p%40s:s@a@h/", "http", "", "u:1", "p@s:s@a", "h", "/", "", "", false, ""},
      {"http://h/a%2Fb", "http", "", "-", "-", "h", "/a/b", "/a%2Fb", "", false, ""},
      {"http://h/a%62", "http", "", "-", "-", "h", "/ab", "/a%62", "", false, ""},
      {"http://h/a+b", "http", "", "-", "-", "h", "/a+b", "", "", false, ""},
      {"http://h/p?", "http", "", "-", "-", "h", "/p", "", "", true, ""},
      {"http://h/p??", "http", "", "-", "-", "h", "/p", "", "?", false, ""},
      {"http://h/p?a=%zz&b#f%20g", "http", "", "-", "-", "h", "/p", "", "a=%zz&b", false, "f g"},
      {"http://h/#", "http", "", "-", "-", "h", "/", "", "", false, ""},
      {"http://h/x#a#b", "http", "", "-", "-", "h", "/x", "", "", false, "a#b"},
      {"//h/p", "", "", "-", "-", "h", "/p", "", "", false, ""},
      {"///p", "", "", "-", "-", "", "///p", "", "", false, ""},
      {"a/b:c", "", "", "-", "-", "", "a/b:c", "", "", false, ""},
      {"./a:b", "", "", "-", "-", "", "./a:b", "", "", false, ""},
      {"http://h/a%20b", "http", "", "-", "-", "h", "/a b", "", "", false, ""},
  };
  for (const FieldsCase& c : cases) {
    SCOPED_TRACE(c.input);
    const Url url = MustParse(c.input);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.opaque, c.opaque);
    // An absent user maps to "-", and so does a user without has_password, matching the row
    // sentinels.
    EXPECT_EQ(url.user ? url.user->username : "-", c.username);
    EXPECT_EQ(url.user && url.user->has_password ? url.user->password : "-", c.password);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.raw_path, c.raw_path);
    EXPECT_EQ(url.raw_query, c.raw_query);
    EXPECT_EQ(url.force_query, c.force_query);
    EXPECT_EQ(url.fragment, c.fragment);
  }
}

struct WriteCase {
  std::string input;
  std::string want;
};

// Host escapes are rewritten in upper case ("%c3%a9" becomes "%C3%A9"). A path keeps its input
// escaping through raw_path ("%3f" stays lower case). Spaces and non-ASCII bytes in path or
// fragment are escaped, and valid fragment escapes such as "%41" are kept.
TEST(UrlStringTest, WritesTheUrlOutAgain) {
  const WriteCase cases[] = {
      {"http://example.com/", "http://example.com/"},
      {"http://example.com", "http://example.com"},
      {"HTTP://h/", "http://h/"},
      {"https://[::1]:8443/a?b=c", "https://[::1]:8443/a?b=c"},
      {"http://[fe80::1%25en0]:80/", "http://[fe80::1%25en0]:80/"},
      {"http://%c3%a9.example/", "http://%C3%A9.example/"},
      {"http://user@h/", "http://user@h/"},
      {"http://user:pass@h/", "http://user:pass@h/"},
      {"http://u%3A1:p%40s%2F@h/", "http://u%3A1:p%40s%2F@h/"},
      {"http://u:@h/", "http://u:@h/"},
      {"http://h/p?", "http://h/p?"},
      {"http://h/p?q=1&r=%20#frag", "http://h/p?q=1&r=%20#frag"},
      {"http://h/#a%20b", "http://h/#a%20b"},
      {"http://h/#a b", "http://h/#a%20b"},
      {"http://h/#a!b/c?d", "http://h/#a!b/c?d"},
      {"http://h/#%41", "http://h/#%41"},
      {"http://h/a%2Fb", "http://h/a%2Fb"},
      {"http://h/a%20b", "http://h/a%20b"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/caf\xc3\xa9", "http://h/caf%C3%A9"},
      {"http://h/!$&'()*+,;=:@[]", "http://h/!$&'()*+,;=:@[]"},
      {"http://h/a%3fb", "http://h/a%3fb"},
      {"localhost:8080", "localhost:8080"},
      {"mailto:a@b", "mailto:a@b"},
      {"//h/p", "//h/p"},
      {"/a/b?c", "/a/b?c"},
      {"a/b", "a/b"},
      {"*", "*"},
      {"", ""},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(MustParse(c.input).String(), c.want);
  }
}

TEST(UrlStringTest, BuiltUrlsReadBackTheSame) {
  Url colon_path;
  colon_path.path = "a:b";
  // Without the "./" prefix, reparsing would read "a" as a scheme. The reparsed path is "./a:b",
  // so the prefix stays on a round trip.
  EXPECT_EQ(colon_path.String(), "./a:b");
  EXPECT_EQ(MustParse(colon_path.String()).path, "./a:b");

  Url relative_path;
  relative_path.scheme = "http";
  relative_path.host = "h";
  relative_path.path = "p?x";
  // A "/" is added because a host is set and the path lacks one, and "?" is escaped so it is not
  // read as the start of a query.
  EXPECT_EQ(relative_path.String(), "http://h/p%3Fx");

  // A raw_path that no longer encodes path is ignored.
  Url stale = MustParse("http://h/a%2Fb");
  // raw_path still holds "/a%2Fb", which no longer decodes to path, so String escapes "/c d"
  // itself.
  stale.path = "/c d";
  EXPECT_EQ(stale.String(), "http://h/c%20d");
}

// Works on plain text, so a scheme-less "//u:secret@h" is masked too, and text without a password
// passes through unchanged.
TEST(UrlStringTest, RedactPasswordWorksOnTextThatMayNotParse) {
  const WriteCase cases[] = {
      {"http://u:secret@h/p", "http://u:***@h/p"},
      {"//u:secret@h", "//u:***@h"},
      {"http://u@h/", "http://u@h/"},
      {"/relative", "/relative"},
  };
  for (const WriteCase& c : cases) EXPECT_EQ(http::RedactPassword(c.input), c.want) << c.input;
}

// An empty password is still shown as "***" when a colon marks it present. In opaque URLs the text
// before "@" is masked even though no user part was parsed, as "svc:" and "mailto:" show.
TEST(UrlStringTest, RedactedHidesOnlyAPresentPassword) {
  const WriteCase cases[] = {
      {"http://u:secret@h/p?q#f", "http://u:***@h/p?q#f"},
      {"http://u:@h/", "http://u:***@h/"},
      {"http://u@h/", "http://u@h/"},
      {"http://h/", "http://h/"},
      // Without "//" the parser sees no user part, yet the text holds a password.
      {"svc:url-pw@127.0.0.1:1/", "svc:***@127.0.0.1:1/"},
      {"http:svc:url-pw@127.0.0.1:1/", "http:svc:***@127.0.0.1:1/"},
      {"mailto:a@b", "mailto:***@b"},
      {"urn:isbn:1", "urn:isbn:1"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.input);
    const Url url = MustParse(c.input);
    EXPECT_EQ(url.Redacted(), c.want);
    // Redacted must leave the Url unchanged, and each input must round trip exactly through
    // String.
    EXPECT_EQ(url.String(), c.input);
  }
}

// Paths are looked through several bytes at a time: each byte must be
// escaped, or kept, the same wherever it stands in a long path.
TEST(UrlStringTest, EveryPathByteIsEscapedAsAloneWhereverItStands) {
  const std::string plain(40, 'p');
  // Byte 0 is not tried here.
  for (int b = 1; b < 256; ++b) {
    const char c = static_cast<char>(b);
    Url alone;
    alone.path = std::string("a") + c;  // not "*" alone, which a path writes as it is
    // Dropping the leading "a" leaves just the byte's own written form, for example "%20" for a
    // space.
    const std::string written = alone.EscapedPath().substr(1);
    // Moving the byte from offset 0 through 33 inside 40 bytes of filler puts it at every position
    // near the start and deep in the path, always with filler after it.
    for (std::size_t at = 0; at <= 33; ++at) {
      Url url;
      url.path = plain.substr(0, at) + c + plain.substr(at);
      ASSERT_EQ(url.EscapedPath(), plain.substr(0, at) + written + plain.substr(at))
          << "byte " << b << " at " << at;
    }
  }
}

// An empty path becomes "/" and the fragment is dropped. Query spaces are escaped while "%zz" is
// left alone. An opaque URL such as mailto yields its opaque text.
TEST(UrlStringTest, RequestUriIsPathAndQueryWithoutFragment) {
  const WriteCase cases[] = {
      {"http://h", "/"},
      {"http://h/", "/"},
      {"http://h/a%2Fb?x=1#f", "/a%2Fb?x=1"},
      {"http://h/a b", "/a%20b"},
      {"http://h/next%20page?a b", "/next%20page?a%20b"},
      {"http://h/p?a=%zz&b= c", "/p?a=%zz&b=%20c"},
      {"http://h/p?", "/p?"},
      {"http://h?x", "/?x"},
      {"mailto:a@b", "a@b"},
      {"*", "*"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(MustParse(c.input).RequestUri(), c.want);
  }

  Url absolute;
  absolute.scheme = "http";
  absolute.opaque = "//h/p";
  absolute.raw_query = "q";
  // An opaque starting with "//" is written with its scheme in front, giving an absolute form.
  EXPECT_EQ(absolute.RequestUri(), "http://h/p?q");
  // Bytes the parser would not let in, set by hand, are encoded too.
  absolute.raw_query = std::string("a\tb\x7f\x01 ", 6);
  EXPECT_EQ(absolute.RequestUri(), "http://h/p?a%09b%7F%01%20");
}

// Brackets are stripped and the zone's "%25" is decoded to "%". A trailing colon with no digits
// yields an empty port, and an opaque URL has no host, so both parts are empty.
TEST(UrlHostTest, SplitsHostnameAndPort) {
  struct Case {
    std::string input;
    std::string hostname;
    std::string port;
  };
  const Case cases[] = {
      {"http://h/", "h", ""},
      {"http://h:80/", "h", "80"},
      {"http://h:/", "h", ""},
      {"http://[::1]/", "::1", ""},
      {"http://[::1]:8080/", "::1", "8080"},
      {"http://[fe80::1%25en0]:443/", "fe80::1%en0", "443"},
      {"http://u:p@h:1/", "h", "1"},
      {"localhost:8080", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Url url = MustParse(c.input);
    EXPECT_EQ(url.Hostname(), c.hostname);
    EXPECT_EQ(url.Port(), c.port);
  }
}

struct ResolveCase {
  std::string ref;
  std::string want;
};

class ResolveRfcTest : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveRfcTest, MatchesTheRfcExample) {
  // Every parameter is resolved against this one base, which has a last segment, parameters and a
  // query.
  const Url base = MustParse("http://a/b/c/d;p?q");
  EXPECT_EQ(ResolveReference(base, MustParse(GetParam().ref)).String(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Normal, ResolveRfcTest,
    testing::Values(ResolveCase{"g:h", "g:h"}, ResolveCase{"g", "http://a/b/c/g"},
                    ResolveCase{"./g", "http://a/b/c/g"}, ResolveCase{"g/", "http://a/b/c/g/"},
                    ResolveCase{"/g", "http://a/g"}, ResolveCase{"//g", "http://g"},
                    ResolveCase{"?y", "http://a/b/c/d;p?y"}, ResolveCase{"g?y", "http://a/b/c/g?y"},
                    ResolveCase{"#s", "http://a/b/c/d;p?q#s"},
                    ResolveCase{"g#s", "http://a/b/c/g#s"},
                    ResolveCase{"g?y#s", "http://a/b/c/g?y#s"},
                    ResolveCase{";x", "http://a/b/c/;x"}, ResolveCase{"g;x", "http://a/b/c/g;x"},
                    ResolveCase{"g;x?y#s", "http://a/b/c/g;x?y#s"},
                    ResolveCase{"", "http://a/b/c/d;p?q"}, ResolveCase{".", "http://a/b/c/"},
                    ResolveCase{"./", "http://a/b/c/"}, ResolveCase{"..", "http://a/b/"},
                    ResolveCase{"../", "http://a/b/"}, ResolveCase{"../g", "http://a/b/g"},
                    ResolveCase{"../..", "http://a/"}, ResolveCase{"../../", "http://a/"},
                    ResolveCase{"../../g", "http://a/g"}));

// ".." that would climb above the root stops at "/". Dot segments inside a query or fragment stay
// as written. "http:g" is returned as is rather than resolved against the same-scheme base.
INSTANTIATE_TEST_SUITE_P(
    Abnormal, ResolveRfcTest,
    testing::Values(
        ResolveCase{"../../../g", "http://a/g"}, ResolveCase{"../../../../g", "http://a/g"},
        ResolveCase{"/./g", "http://a/g"}, ResolveCase{"/../g", "http://a/g"},
        ResolveCase{"g.", "http://a/b/c/g."}, ResolveCase{".g", "http://a/b/c/.g"},
        ResolveCase{"g..", "http://a/b/c/g.."}, ResolveCase{"..g", "http://a/b/c/..g"},
        ResolveCase{"./../g", "http://a/b/g"}, ResolveCase{"./g/.", "http://a/b/c/g/"},
        ResolveCase{"g/./h", "http://a/b/c/g/h"}, ResolveCase{"g/../h", "http://a/b/c/h"},
        ResolveCase{"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        ResolveCase{"g;x=1/../y", "http://a/b/c/y"}, ResolveCase{"g?y/./x", "http://a/b/c/g?y/./x"},
        ResolveCase{"g?y/../x", "http://a/b/c/g?y/../x"},
        ResolveCase{"g#s/./x", "http://a/b/c/g#s/./x"},
        ResolveCase{"g#s/../x", "http://a/b/c/g#s/../x"}, ResolveCase{"http:g", "http:g"}));

// Base escaping such as "%2F" survives resolution. Userinfo is kept only when the reference brings
// no authority. An empty reference keeps the base fragment, while "?" yields an empty forced query
// and drops it. A base with no path gains "/". In "b//c/../d" the ".." removes only "c" and the
// empty segment stays.
TEST(ResolveReferenceTest, KeepsEscapingAndTakesWhatTheReferenceLacks) {
  struct Case {
    std::string base;
    std::string ref;
    std::string want;
  };
  const Case cases[] = {
      {"http://h/a%2Fb/c", "d", "http://h/a%2Fb/d"},
      {"http://h/a/b", "x%20y/../z", "http://h/a/z"},
      {"http://h/a/b", "https://o:1/p/../q?r", "https://o:1/q?r"},
      {"http://u:p@h/a/b", "c", "http://u:p@h/a/c"},
      {"http://u:p@h/a/b", "//o/c", "http://o/c"},
      {"http://h/a?q#f", "", "http://h/a?q#f"},
      {"http://h/a?q#f", "#g", "http://h/a?q#g"},
      {"http://h/a?q#f", "?", "http://h/a?"},
      {"http://h/a/b", "mailto:x@y", "mailto:x@y"},
      {"mailto:x@y?q", "", "mailto:x@y?q"},
      {"mailto:x@y", "#f", "mailto:x@y#f"},
      {"http://h", "p", "http://h/p"},
      {"http://h/a", "b//c/../d", "http://h/b//d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.ref);
    EXPECT_EQ(ResolveReference(MustParse(c.base), MustParse(c.ref)).String(), c.want);
  }
}

// path holds the decoded form, while raw_path keeps the base's "%2F" and escapes the new space, so
// EscapedPath returns raw_path.
TEST(ResolveReferenceTest, StoresThePathDecoded) {
  const Url url = ResolveReference(MustParse("http://h/a%2Fb/c"), MustParse("d%20e"));
  EXPECT_EQ(url.path, "/a/b/d e");
  EXPECT_EQ(url.raw_path, "/a%2Fb/d%20e");
  EXPECT_EQ(url.EscapedPath(), "/a%2Fb/d%20e");
}

}  // namespace
