// Which proxy a target goes through, from the variables alone.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "proxy.h"

namespace {

using Env = std::map<std::string, std::string, std::less<>>;

http::ProxySettings Settings(const Env& env) {
  return http::ReadProxySettings([&](std::string_view name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

// "direct", "refused" (the request fails) or the chosen proxy written out.
std::string Choice(const Env& env, const std::string& target) {
  const auto url = http::ParseUrl(target);
  if (!url) return "bad target: " + url.error().Message();
  const auto proxy = http::ProxyFor(Settings(env), *url);
  if (!proxy) return "refused";
  return *proxy ? (*proxy)->String() : "direct";
}

struct Case {
  const char* name;
  Env env;
  const char* target;
  const char* want;
};

class ProxySelection : public testing::TestWithParam<Case> {};

TEST_P(ProxySelection, ChoosesTheProxy) {
  const Case& c = GetParam();
  EXPECT_EQ(Choice(c.env, c.target), c.want);
}

const Env kBoth = {{"HTTP_PROXY", "http://hp:1"}, {"HTTPS_PROXY", "http://sp:2"}};

INSTANTIATE_TEST_SUITE_P(
    Variables, ProxySelection,
    testing::Values(
        Case{"none", {}, "http://rbac.example/", "direct"},
        Case{"http_target", {{"HTTP_PROXY", "http://hp:1"}}, "http://rbac.example/", "http://hp:1"},
        Case{"https_falls_back",
             {{"HTTP_PROXY", "http://hp:1"}},
             "https://rbac.example/",
             "http://hp:1"},
        Case{"https_own", kBoth, "https://rbac.example/", "http://sp:2"},
        Case{"http_ignores_https_proxy", kBoth, "http://rbac.example/", "http://hp:1"},
        Case{"only_https_proxy_http_target",
             {{"HTTPS_PROXY", "http://sp:2"}},
             "http://rbac.example/",
             "direct"},
        Case{"upper_wins",
             {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:2"}},
             "http://rbac.example/",
             "http://up:1"},
        Case{"empty_upper_yields",
             {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:2"}},
             "http://rbac.example/",
             "http://low:2"},
        Case{"lower_only",
             {{"https_proxy", "http://low:2"}},
             "https://rbac.example/",
             "http://low:2"},
        Case{"no_scheme_name",
             {{"HTTP_PROXY", "hp:3128"}},
             "http://rbac.example/",
             "http://hp:3128"},
        Case{"no_scheme_ip",
             {{"HTTP_PROXY", "10.0.0.1:3128"}},
             "http://rbac.example/",
             "http://10.0.0.1:3128"},
        Case{"no_scheme_bare_name", {{"HTTP_PROXY", "hp"}}, "http://rbac.example/", "http://hp"},
        Case{"no_scheme_with_user",
             {{"HTTP_PROXY", "u:pw@hp:3128"}},
             "http://rbac.example/",
             "http://u:pw@hp:3128"},
        Case{"unparsable_is_none",
             {{"HTTP_PROXY", "http://hp:port"}},
             "http://rbac.example/",
             "direct"},
        Case{"scheme_without_host_is_none",
             {{"HTTP_PROXY", "http://"}},
             "http://rbac.example/",
             "direct"},
        Case{"unparsable_https_falls_back",
             {{"HTTPS_PROXY", "http://sp:port"}, {"HTTP_PROXY", "http://hp:1"}},
             "https://rbac.example/",
             "http://hp:1"},
        Case{"socks5",
             {{"HTTPS_PROXY", "socks5://sp:1080"}},
             "https://rbac.example/",
             "socks5://sp:1080"},
        Case{"https_proxy_scheme",
             {{"HTTPS_PROXY", "https://sp"}},
             "https://rbac.example/",
             "https://sp"},
        // Other schemes are kept; using them fails the request.
        Case{"other_scheme_kept",
             {{"HTTP_PROXY", "ftp://hp:21"}},
             "http://rbac.example/",
             "ftp://hp:21"}),
    [](const auto& info) { return std::string(info.param.name); });

Env WithNoProxy(const char* no_proxy) {
  return {{"HTTP_PROXY", "http://hp:1"}, {"HTTPS_PROXY", "http://hp:1"}, {"NO_PROXY", no_proxy}};
}

INSTANTIATE_TEST_SUITE_P(
    NoProxy, ProxySelection,
    testing::Values(
        Case{"star", WithNoProxy("*"), "https://rbac.example/", "direct"},
        Case{"name_itself", WithNoProxy("rbac.example"), "http://rbac.example/", "direct"},
        Case{"name_subdomain", WithNoProxy("rbac.example"), "http://api.rbac.example/", "direct"},
        Case{"name_not_suffix_of_label", WithNoProxy("rbac.example"), "http://xrbac.example/",
             "http://hp:1"},
        Case{"dot_not_itself", WithNoProxy(".rbac.example"), "http://rbac.example/", "http://hp:1"},
        Case{"dot_subdomain", WithNoProxy(".rbac.example"), "http://a.b.rbac.example/", "direct"},
        Case{"star_dot_not_itself", WithNoProxy("*.rbac.example"), "http://rbac.example/",
             "http://hp:1"},
        Case{"star_dot_subdomain", WithNoProxy("*.rbac.example"), "http://api.rbac.example/",
             "direct"},
        Case{"target_case_ignored", WithNoProxy("rbac.example"), "http://API.Rbac.EXAMPLE/",
             "direct"},
        Case{"entries_trimmed_lowered", WithNoProxy(" other.example , ,RBAC.Example "),
             "http://rbac.example/", "direct"},
        Case{"lower_case_variable",
             {{"HTTP_PROXY", "http://hp:1"}, {"NO_PROXY", ""}, {"no_proxy", "rbac.example"}},
             "http://rbac.example/",
             "direct"},
        Case{"ip", WithNoProxy("10.1.2.3"), "http://10.1.2.3/", "direct"},
        Case{"ip_other", WithNoProxy("10.1.2.3"), "http://10.1.2.4/", "http://hp:1"},
        Case{"ip_not_a_name_suffix", WithNoProxy("2.3"), "http://10.1.2.3/", "http://hp:1"},
        Case{"cidr4_in", WithNoProxy("10.0.0.0/8"), "http://10.200.1.1/", "direct"},
        Case{"cidr4_out", WithNoProxy("10.0.0.0/8"), "http://11.0.0.1/", "http://hp:1"},
        Case{"cidr4_odd_prefix", WithNoProxy("192.168.4.0/23"), "http://192.168.5.9/", "direct"},
        Case{"cidr4_odd_prefix_out", WithNoProxy("192.168.4.0/23"), "http://192.168.6.1/",
             "http://hp:1"},
        Case{"cidr6_in", WithNoProxy("2001:db8::/32"), "http://[2001:db8:1::5]/", "direct"},
        Case{"cidr6_out", WithNoProxy("2001:db8::/32"), "http://[2001:db9::5]/", "http://hp:1"},
        Case{"ip6", WithNoProxy("2001:db8::1"), "http://[2001:db8::1]:8080/", "direct"},
        Case{"ip6_port_match", WithNoProxy("[2001:db8::1]:8080"), "http://[2001:db8::1]:8080/",
             "direct"},
        Case{"ip6_port_other", WithNoProxy("[2001:db8::1]:8080"), "http://[2001:db8::1]/",
             "http://hp:1"},
        Case{"ip_port_default_http", WithNoProxy("1.2.3.4:80"), "http://1.2.3.4/", "direct"},
        Case{"ip_port_default_https", WithNoProxy("1.2.3.4:80"), "https://1.2.3.4/", "http://hp:1"},
        Case{"name_port_match", WithNoProxy("rbac.example:8080"), "http://rbac.example:8080/",
             "direct"},
        Case{"name_port_other", WithNoProxy("rbac.example:8080"), "http://rbac.example/",
             "http://hp:1"},
        Case{"name_port_https_default", WithNoProxy("rbac.example:443"), "https://rbac.example/",
             "direct"}),
    [](const auto& info) { return std::string(info.param.name); });

const Env kProxied = {{"HTTP_PROXY", "http://hp:1"}, {"HTTPS_PROXY", "http://hp:1"}};

INSTANTIATE_TEST_SUITE_P(
    Loopback, ProxySelection,
    testing::Values(Case{"localhost", kProxied, "http://localhost:8080/", "direct"},
                    Case{"localhost_upper", kProxied, "https://LOCALHOST/", "direct"},
                    Case{"v4", kProxied, "http://127.0.0.1/", "direct"},
                    Case{"v4_whole_net", kProxied, "http://127.200.3.4:99/", "direct"},
                    Case{"v6", kProxied, "http://[::1]:8080/", "direct"},
                    Case{"not_loopback", kProxied, "http://128.0.0.1/", "http://hp:1"},
                    Case{"name_under_localhost_is_a_name", kProxied, "http://localhost.example/",
                         "http://hp:1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Under CGI, HTTP_PROXY may come from a client's "Proxy:" header.
INSTANTIATE_TEST_SUITE_P(
    Cgi, ProxySelection,
    testing::Values(
        Case{"http_target",
             {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://hp:1"}},
             "http://rbac.example/",
             "refused"},
        Case{"https_fallback",
             {{"REQUEST_METHOD", "POST"}, {"HTTP_PROXY", "http://hp:1"}},
             "https://rbac.example/",
             "refused"},
        Case{"lower_case_variable",
             {{"REQUEST_METHOD", "POST"}, {"http_proxy", "http://hp:1"}},
             "http://rbac.example/",
             "refused"},
        Case{"despite_no_proxy",
             {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://hp:1"}, {"NO_PROXY", "*"}},
             "http://rbac.example/",
             "refused"},
        Case{"despite_loopback",
             {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://hp:1"}},
             "http://127.0.0.1:8080/",
             "refused"},
        Case{"https_proxy_still_used",
             {{"REQUEST_METHOD", "GET"},
              {"HTTP_PROXY", "http://hp:1"},
              {"HTTPS_PROXY", "http://sp:2"}},
             "https://rbac.example/",
             "http://sp:2"},
        Case{"https_proxy_exemptions_apply",
             {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "http://sp:2"}, {"NO_PROXY", "*"}},
             "https://rbac.example/",
             "direct"},
        Case{"no_http_proxy",
             {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "http://sp:2"}},
             "http://rbac.example/",
             "direct"},
        Case{"empty_request_method",
             {{"REQUEST_METHOD", ""}, {"HTTP_PROXY", "http://hp:1"}},
             "http://rbac.example/",
             "http://hp:1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxySelection, CgiCauseSaysWhy) {
  const auto settings =
      Settings({{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://u:s3cret@hp:1"}});
  const auto proxy = http::ProxyFor(settings, *http::ParseUrl("http://rbac.example/"));
  ASSERT_FALSE(proxy);
  EXPECT_NE(proxy.error().message.find("refusing to use HTTP_PROXY"), std::string::npos);
  EXPECT_NE(proxy.error().message.find("CGI"), std::string::npos);
  EXPECT_EQ(proxy.error().message.find("s3cret"), std::string::npos);
}

TEST(ProxySelection, UnusableNoProxyEntriesAreSkipped) {
  // Each bad entry is dropped on its own; the good one after it still applies.
  const auto rules = http::ParseNoProxy("10.0.0.0/99,[::1,foo:bar,/8,rbac.example");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].domain, "rbac.example");
}

}  // namespace
