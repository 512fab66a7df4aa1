// Which headers, method and body follow a redirect, as a table without a server.
#include "redirect.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace http {
namespace {

Url Parsed(const std::string& text) { return *ParseUrl(text); }

// A POST with a JSON body and header besides its Content-Type.
Request Previous(const std::string& url, Header header = {}) {
  Request request;
  request.method = "POST";
  request.url = Parsed(url);
  request.header = std::move(header);
  request.header.Set("Content-Type", "application/json");
  request.body = std::make_shared<const std::string>("{}");
  return request;
}

TEST(FollowRedirect, CredentialsGoOnlyToTheSameHostOrItsSubdomains) {
  const std::string kBasic = "Basic dXNlcjpwdw==";  // user:pw
  struct Case {
    std::string name;
    Request previous;
    std::string target;
    std::string authorization;  // empty: none carried
  };
  const Case cases[] = {
      {"absolute, the same host", Previous("http://user:pw@host.test:8080/a"),
       "http://host.test:8080/b", kBasic},
      {"absolute, the same host in other case", Previous("http://user:pw@host.test/a"),
       "http://HOST.test/b", kBasic},
      {"absolute, a subdomain", Previous("http://user:pw@host.test/a"), "http://api.host.test/b",
       kBasic},
      {"absolute, another port of the same host", Previous("http://user:pw@host.test:1/a"),
       "https://host.test:2/b", kBasic},
      {"a look-alike", Previous("http://user:pw@host.test/a"), "http://xhost.test/b", ""},
      {"the parent domain", Previous("http://user:pw@api.host.test/a"), "http://host.test/b", ""},
      {"another host", Previous("http://user:pw@host.test/a"), "http://other.test/b", ""},
      {"an explicit header to another host",
       Previous("http://host.test/a", {{"Authorization", {"Bearer t"}}}), "http://other.test/b",
       ""},
      {"an explicit header to the same host",
       Previous("http://host.test/a", {{"Authorization", {"Bearer t"}}}), "http://host.test/b",
       "Bearer t"},
      {"a target with credentials of its own uses them", Previous("http://user:pw@host.test/a"),
       "http://other:pw2@host.test/b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Request next = FollowRedirect(c.previous, 307, Parsed(c.target), c.previous.body);
    EXPECT_EQ(std::string(HeaderValue(next.header, "Authorization")), c.authorization);
    EXPECT_EQ(std::string(HeaderValue(next.header, "Content-Type")), "application/json");
  }
}

TEST(FollowRedirect, CredentialsLeftBehindStayBehind) {
  // host -> other drops them; other -> other must not bring them back.
  const Request first =
      Previous("http://host.test/a", {{"Authorization", {"Bearer t"}}, {"Cookie", {"c=1"}}});
  const Request away = FollowRedirect(first, 302, Parsed("http://other.test/b"), first.body);
  const Request back = FollowRedirect(away, 302, Parsed("http://other.test/c"), first.body);
  for (const Request* request : {&away, &back}) {
    EXPECT_FALSE(request->header.contains("Authorization"));
    EXPECT_FALSE(request->header.contains("Cookie"));
  }
}

TEST(FollowRedirect, MethodBodyAndReferer) {
  struct Case {
    int code;
    std::string from;
    std::string to;
    std::string method;
    bool body;
    std::string referer;
  };
  const Case cases[] = {
      {301, "http://u:p@h.test/a?q=1#f", "http://h.test/b", "GET", false, "http://h.test/a?q=1#f"},
      {303, "https://h.test/a", "https://h.test/b", "GET", false, "https://h.test/a"},
      {307, "http://h.test/a", "http://h.test/b", "POST", true, "http://h.test/a"},
      {308, "https://h.test/a", "http://h.test/b", "POST", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Request previous = Previous(c.from, {{"Referer", {"http://stale.test/"}}});
    const Request next = FollowRedirect(previous, c.code, Parsed(c.to), previous.body);
    EXPECT_EQ(next.method, c.method);
    EXPECT_EQ(next.body != nullptr, c.body);
    EXPECT_EQ(std::string(HeaderValue(next.header, "Referer")), c.referer);
    EXPECT_EQ(next.url.String(), c.to);
  }
}

}  // namespace
}  // namespace http
