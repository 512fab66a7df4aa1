// Runs a piece of a test in a network of its own: a child process forked from
// the test, in new network and mount namespaces, where only the loopback
// interface is up, /etc/resolv.conf names 127.0.0.1 as the only name server
// and /etc/hosts knows localhost only. Nothing the child dials or looks up
// leaves the machine; a FakeNameServer on 127.0.0.1:53 started by the body is
// the name server it asks. The child may change process-wide state (resource
// limits, descriptors, the environment) without touching the test.
//
// Namespaces need root (CAP_SYS_ADMIN); where unshare is not permitted the
// outcome says so instead of failing. GoogleTest failures raised in the child
// (EXPECT_*, ADD_FAILURE, from any of its threads) are sent back as text as
// they happen, together with the body's own failure and how the child ended,
// so a crash still shows what went wrong before it. The child gets a bounded
// time and is killed by its pid when it overruns. Fork from a test that runs
// no threads of its own yet: start the servers the body needs inside it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <source_location>
#include <string>

namespace lumotest {

inline constexpr std::chrono::seconds kIsolatedLimit{120};

// What runs in the child: success, or a text saying what failed.
using IsolatedBody = std::function<std::expected<void, std::string>()>;

enum class IsolatedStatus {
  kPassed,        // the body succeeded and raised no test failure
  kFailed,        // it did not, crashed, or overran its time
  kNotPermitted,  // this machine does not let the test make namespaces
};

struct IsolatedOutcome {
  IsolatedStatus status = IsolatedStatus::kFailed;
  std::string text;  // the child's failures, one a line, or why it could not run
};

IsolatedOutcome RunInIsolatedNetwork(const IsolatedBody& body,
                                     std::chrono::milliseconds limit = kIsolatedLimit);

// The outcome as the calling test's result: nothing when the body passed, a
// failure with the child's text, or a skip that says namespaces are not
// permitted. Failures are reported at the caller's line. A skip returns only
// from this function: call it last in a test.
void ExpectPassesInIsolatedNetwork(const IsolatedBody& body,
                                   std::chrono::milliseconds limit = kIsolatedLimit,
                                   std::source_location caller = std::source_location::current());

}  // namespace lumotest
