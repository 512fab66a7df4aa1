// The runtime when the host's connection ends right after the host read a
// request, before any answer: a posted result may have been taken, so it is
// never posted a second time, and the runtime gives up as on any failed post;
// asking for the next invocation does nothing by itself, so it is asked again.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "testing/fake_runtime_host.h"

namespace {

using namespace std::chrono_literals;

struct Case {
  std::string name;
  int unanswered;                   // the request (from 0) the host reads but does not answer
  std::vector<std::string> posted;  // the paths the host receives, each once, in order
  bool gives_up;                    // the function exits with status 1, naming the failed post
};

void Serve(const Case& c) {
  lumotest::FakeHost host;
  host.CloseWithoutAnswering(c.unanswered);
  host.Deliver({R"({"name":"a"})", {}});
  host.Deliver({R"({"name":"b"})", {}});
  lumotest::FunctionProcess function(LUMO_TEST_FUNCTION, {"echo"}, {host.EnvironmentEntry()});
  ASSERT_TRUE(host.WaitForPosts(c.posted.size()));
  if (c.gives_up) {
    // After the post has failed, the function ends at once.
    EXPECT_EQ(function.WaitForExit(2s), 1);
    const std::string err = function.Stderr();
    EXPECT_TRUE(std::regex_match(
        err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} POST http://127\.0\.0\.1:\d+)"
                        R"(/2018-06-01/runtime/invocation/req-1/response: .+\n)")))
        << err;
  }
  std::vector<std::string> paths;
  for (const lumotest::HostPost& post : host.Posts()) paths.push_back(post.path);
  EXPECT_EQ(paths, c.posted);
}

TEST(RuntimeResend, AResultIsPostedOnceAndTheNextInvocationAskedAgain) {
  const std::string base = "/2018-06-01/runtime/invocation/";
  // Requests in order: 0 next, 1 result of req-1, 2 next, 3 result of req-2;
  // the first answer keeps the connection, so each later one goes out on it.
  const std::vector<Case> cases = {
      {"the result post", 1, {base + "req-1/response"}, true},
      {"the second next", 2, {base + "req-1/response", base + "req-2/response"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c);
  }
}

}  // namespace
