// The process reads its proxy variables once; later changes have no effect.
// Its own binary, so that nothing else reads the settings first.
#include <gtest/gtest.h>

#include "env/environment.h"
#include "proxy.h"

namespace {

TEST(ProcessProxySettings, ReadOnceAtFirstUse) {
  for (const char* name :
       {"http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    env::Set(name, "");
  }
  env::Set("HTTP_PROXY", "http://first:1");

  const http::ProxySettings& first = http::ProcessProxySettings();
  ASSERT_TRUE(first.http_proxy);
  EXPECT_EQ(first.http_proxy->host, "first:1");

  env::Set("HTTP_PROXY", "http://second:2");
  env::Set("HTTPS_PROXY", "http://second:2");
  env::Set("NO_PROXY", "*");
  env::Set("REQUEST_METHOD", "GET");

  const http::ProxySettings& again = http::ProcessProxySettings();
  EXPECT_EQ(&again, &first);
  ASSERT_TRUE(again.http_proxy);
  EXPECT_EQ(again.http_proxy->host, "first:1");
  EXPECT_FALSE(again.https_proxy);
  EXPECT_TRUE(again.no_proxy.empty());
  EXPECT_FALSE(again.cgi);
  const auto proxy = http::ProxyFor(again, *http::ParseUrl("http://rbac.example/"));
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(*proxy);
  EXPECT_EQ((*proxy)->host, "first:1");
}

}  // namespace
